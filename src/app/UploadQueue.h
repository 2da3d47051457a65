#pragma once

#include "app/Records.h"

#include <QCoroTask>
#include <QObject>

class Account;
class JobWatcher;
class Notice;
class Notifier;

// Recordings waiting in the pending folder, the upload pass that sends them, and the recent
// uploads it made. The pending list and the uploads live in the user-defaults store. Main
// thread; the requests run as network tasks.
class UploadQueue final : public QObject {
    Q_OBJECT
  public:
    UploadQueue(Account& account, JobWatcher& jobs, Notice& notice, Notifier& notifier,
                QObject* parent = nullptr);

    int pendingCount() const { return m_pendingCount; }
    const QList<Upload>& uploads() const { return m_uploads; }
    bool uploading() const { return m_uploading; }

    // Reads the stored uploads, and watches again the jobs of the last six hours that have
    // not finished.
    void load();
    // Drops records whose file is gone from the pending folder.
    void refresh();
    // Records a finished recording already moved into the pending folder.
    void add(const Pending& record);
    // One upload pass; never fails. Callers may await it or let it run.
    QCoro::Task<> retry();
    // A watched job ended: its recent upload takes the final state and title.
    void jobFinished(const QString& id, const QString& status, const QString& title);

    // For tests.
    void setUploads(QList<Upload> uploads);

  signals:
    void changed();

  private:
    QList<Pending> pendingList() const;
    void setPendingList(const QList<Pending>& list);
    void storeUploads();

    Account& m_account;
    JobWatcher& m_jobs;
    Notice& m_notice;
    Notifier& m_notifier;
    QList<Upload> m_uploads;
    int m_pendingCount = 0;
    bool m_uploading = false;
};
