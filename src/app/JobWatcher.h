#pragma once

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

// Follows service jobs until their notes are ready or they failed: a request every 20 s of
// the installed clock, at most 540 times per job, stopped by sign-out, 401 or 404. Main thread.
class JobWatcher final : public QObject {
    Q_OBJECT
  public:
    // token: read before each request, so a sign-out ends every watch.
    explicit JobWatcher(std::function<std::optional<QString>()> token, QObject* parent = nullptr);

    // Does nothing when the job is already watched.
    void watch(const QString& id);
    const QSet<QString>& watching() const { return m_watching; }

  signals:
    // status is "done" or "error"; title the summary's title or the job's name, possibly empty;
    // error the service's reason for "error", possibly empty.
    void finished(const QString& id, const QString& status, const QString& title,
                  const QString& error);

  private:
    QCoro::Task<> follow(QString id);

    std::function<std::optional<QString>()> m_token;
    QSet<QString> m_watching;
};
