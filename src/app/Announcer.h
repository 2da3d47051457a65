#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class Notifications;

// Posts the application's desktop notifications through the notification service it is given;
// a click on one that carries a job opens that job's notes page. Main thread; texts in the
// user's language. The service must outlive the announcer.
class Announcer final : public QObject {
    Q_OBJECT
  public:
    explicit Announcer(Notifications& notifications, QObject* parent = nullptr);

    void post(const QString& title, const QString& body);
    void uploaded(const QString& name, const QString& jobId);
    // Both withdraw the job's upload notice first and share the identifier "done-" + job.
    void notesReady(const QString& title, const QString& jobId);
    void failed(const QString& title, const QString& error, const QString& jobId);

  private:
    void postWithJob(const QString& identifier, const QString& title, const QString& body,
                     const QString& jobId);
    void withdrawUpload(const QString& jobId);

    Notifications& m_notifications;
    // Identifier -> job id, for the notifications that open a notes page when clicked.
    QHash<QString, QString> m_jobs;
};
