#pragma once

#include "app/Records.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <chrono>

class Account;
class JobWatcher;
class StatusLines;
class Announcer;

// Recordings waiting in the pending folder (PendingList), the upload pass that sends them, and
// the recent uploads it made. Every change of the recent uploads, like those of the pending
// list, is one locked read-modify-write of the user-defaults store, so another process's
// changes survive.
//
// A failed pass is tried again by itself after a growing pause (30 s, doubling up to 30 min,
// on the injected clock), and at once when the network comes back; passes never overlap, and a
// pass asked for while one runs follows it. Each pass first brings back the scratch folders of
// recordings whose process died or whose save failed (Recovery, on the thread pool).
//
// Each recording reaches the service once: its record carries a key sent with every upload of
// it (the service answers a repeated key with the first job), and a pass claims a record (a
// FileClaim beside the file, held for the upload) before it sends it, so another process's
// pass (a second application, the diagnostic modes) leaves it alone meanwhile.
//
// Main thread; the requests run as network tasks.
class UploadQueue final : public QObject {
    Q_OBJECT
  public:
    UploadQueue(Account& account, JobWatcher& jobs, StatusLines& status, Announcer& announcer,
                QObject* parent = nullptr);
    ~UploadQueue() override;

    int pendingCount() const { return m_pendingCount; }
    const QList<Upload>& uploads() const { return m_uploads; }
    bool uploading() const { return m_step != Step::idle; }
    // Failed passes in a row; the pause before the next automatic pass grows with it.
    int failures() const { return m_failures; }
    // The pause before the automatic pass that follows `failures` failed ones.
    static std::chrono::milliseconds pauseAfter(int failures);

    // Reads the stored uploads, and watches again the jobs of the last six hours that have
    // not finished.
    void load();
    // Makes the pending list match the pending folder: drops records whose file is gone (or is
    // no regular file), adopts recordings in the folder that have no record (named from the
    // file's time), keeps one record per file.
    void refresh();
    // Records a finished recording already moved into the pending folder.
    void add(const Pending& record);
    // Brings back orphaned scratch folders (off the main thread), then refreshes. At most one
    // runs at a time; a second call while one runs returns at once.
    QCoro::Task<> recover();
    // One upload pass; never fails. Callers may await it or let it run.
    QCoro::Task<> retry();
    // Asks for a pass after the pause the failures so far call for (a failed save, a pass that
    // could not upload).
    void retryLater();
    // A watched job ended: its recent upload takes the final state and title.
    void jobFinished(const QString& id, const QString& status, const QString& title);

    // Quitting: no further upload starts (in this object's life); completes when the upload in
    // flight has ended, or once limit has passed on the injected clock, whichever comes first.
    // What the limit cuts off is sent again, with the same key, by the next pass of any process.
    QCoro::Task<> finishSending(std::chrono::milliseconds limit);
    static constexpr std::chrono::milliseconds quitGrace = std::chrono::seconds(10);

    // For tests.
    void setUploads(QList<Upload> uploads);

  signals:
    void changed();
    // The upload of one record ended (however it ended), or the quit limit passed.
    void sendingEnded();

  private:
    QList<Pending> pendingList() const;
    void setPendingCount(int count);
    // Removes the record of file (after its upload, or when it cannot be queued).
    void drop(const QString& file);
    // What became of one record's upload.
    struct Sent {
        Pending record = {}; // as it was sent
        std::optional<QString> jobId = {};
        std::optional<QString> failure = {}; // with no job id: why (none: skipped)
        bool unauthorized = false;
        bool claimedElsewhere = false; // skipped: another pass holds its claim
    };
    QCoro::Task<> pass();
    // The account's default language; "auto" when it cannot be had.
    static QCoro::Task<QString> language(QString token);
    // Claims record and sends it; a record another holder has claimed, or that went meanwhile,
    // is skipped (no job id, no failure).
    QCoro::Task<Sent> send(Pending record, QString language, QString token);
    // The record is gone from the queue and listed among the uploads; its job is watched.
    void uploaded(const Pending& record, const QString& jobId);
    // Tells the user of a failed upload (the pass stops there). True when the pass is to be
    // tried again after a pause; false for a rejected token, which signs out instead.
    bool failedUpload(const Sent& sent);
    QCoro::Task<> waitAndRetry(int generation, std::chrono::milliseconds pause);
    void watchNetwork();

    Account& m_account;
    JobWatcher& m_jobs;
    // The folders recovery kept, as last told to the user.
    QStringList m_toldKept;
    StatusLines& m_status;
    Announcer& m_announcer;
    QList<Upload> m_uploads;
    int m_pendingCount = 0;
    // Where the upload pass is: none runs; one runs (recovery, the account's language, between
    // records); one record's upload is in flight (what quitting waits for).
    enum class Step { idle, running, sending };
    Step m_step = Step::idle;
    // Requests and conditions beside the pass, not steps of it:
    bool m_again = false;      // a pass was asked for while one ran: it follows
    bool m_recovering = false; // recovery runs (at launch by itself, or as a pass's first step)
    bool m_closing = false;    // quitting: no pass or upload starts any more
    int m_failures = 0;
    int m_retryGeneration = 0; // a newer pass or wait cancels an older wait
};
