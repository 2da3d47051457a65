#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <mutex>
#include <optional>

// What the reference service keeps: accounts, one-time codes, device tokens and jobs, saved as
// one JSON file under the data folder after every change, and the uploaded files beside it.
// Secrets (codes, tokens) are kept only as SHA-256 digests and compared in constant time.
// Thread-safe: the HTTP worker threads call it concurrently; one mutex guards everything.
class Store final {
  public:
    struct Job {
        QString id;
        QString email;
        QString name;
        QString language;
        QString started; // as sent: whole seconds since 1970, decimal
        QString tracks;
        QJsonObject fields; // any further text fields
        qint64 size = 0;
        qint64 receivedMs = 0; // when the upload finished
        double seconds = -1;   // probed duration; -1 when unknown
        int channels = 0;
        QString probeError; // non-empty when the file is not readable audio
        QString key;        // the upload's Idempotency-Key; empty when it had none
        int repeats = 0;    // later uploads with the same key, answered with this job
        // The stored form, every member.
        QJsonObject toJson() const;
    };
    struct Claimed {
        QString token;
        QString email;
    };

    static constexpr const char* builtInEmail = "you@tavelko.test";
    static constexpr qint64 codeLifetimeMs = 10 * 60 * 1000;

    explicit Store(QString dir);
    // Reads the saved state; a missing file is an empty state. False with a reason otherwise.
    bool load(QString* error);

    QString dir() const { return m_dir; }
    // Where an upload is written while it arrives, and where it is kept; id is a generated job id.
    QString partialPath(const QString& jobId) const;
    QString uploadPath(const QString& jobId) const;

    // A new single-use code for the account (created when new), valid for lifetimeMs.
    QString issueCode(const QString& email, qint64 lifetimeMs = codeLifetimeMs);
    // Spends the code and registers a device; none for an unknown, used or expired code.
    std::optional<Claimed> claim(const QString& code, const QString& deviceName);
    // The account of a device token; none when unknown or revoked.
    std::optional<QString> account(const QString& token) const;
    bool revoke(const QString& token);

    QString defaultLanguage(const QString& email) const;
    void setDefaultLanguage(const QString& email, const QString& language);

    static QString newJobId();
    // Adds job, unless the account already has a job with the same non-empty key: the job kept
    // (that earlier one, its repeat counted, or job). The check and the addition are one step,
    // so of two uploads with one key that end at the same time only one makes a job.
    Job addJob(const Job& job);
    // The account's job made by an earlier upload with key (not empty), its repeat counted.
    std::optional<Job> repeatOf(const QString& email, const QString& key);
    // The job when it exists and belongs to email.
    std::optional<Job> job(const QString& id, const QString& email) const;
    // The account's jobs, newest first.
    QList<Job> jobs(const QString& email) const;
    // Any account's job, for the admin switches.
    std::optional<Job> anyJob(const QString& id) const;
    // The devices of every account: e-mail, name and when it was linked; never a token.
    QJsonArray devices() const;

  private:
    struct Code {
        QByteArray digest;
        QString email;
        qint64 expiresMs = 0;
    };
    struct Device {
        QByteArray digest;
        QString email;
        QString name;
        qint64 createdMs = 0;
    };

    // Callers hold m_lock.
    void saveLocked();
    void ensureAccountLocked(const QString& email);
    std::optional<Job> repeatOfLocked(const QString& email, const QString& key);
    // Index of the entry whose digest matches, looking at every entry so the time taken does not
    // depend on where, or whether, it matches.
    template <typename T>
    static qsizetype findDigest(const QList<T>& list, const QByteArray& digest);

    const QString m_dir;
    mutable std::mutex m_lock;
    QJsonObject m_languages; // email -> default language; also the list of accounts
    QList<Code> m_codes;
    QList<Device> m_devices;
    QList<Job> m_jobs;
};

qint64 nowMs();
// Random bytes from the system's cryptographic generator.
QByteArray randomBytes(int n);
