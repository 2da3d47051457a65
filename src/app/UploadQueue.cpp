#include "app/UploadQueue.h"

#include "app/Account.h"
#include "app/JobWatcher.h"
#include "app/Notice.h"
#include "app/Notifier.h"
#include "app/Recovery.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "platform/Paths.h"
#include "service/Api.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QNetworkInformation>
#include <QPointer>
#include <QSet>
#include <QtConcurrent>

namespace {
constexpr int kRecentUploads = 5;
constexpr double kRewatchSeconds = 21600; // jobs younger than six hours are watched again
constexpr std::chrono::milliseconds kFirstPause = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kLongestPause = std::chrono::minutes(30);

QList<Pending> decoded(const QJsonValue& stored) {
    return decodePending(stored).value_or(QList<Pending>{});
}
} // namespace

UploadQueue::UploadQueue(Account& account, JobWatcher& jobs, Notice& notice, Notifier& notifier,
                         QObject* parent)
    : QObject(parent), m_account(account), m_jobs(jobs), m_notice(notice), m_notifier(notifier) {}

UploadQueue::~UploadQueue() = default;

std::chrono::milliseconds UploadQueue::pauseAfter(int failures) {
    std::chrono::milliseconds pause = kFirstPause;
    for (int i = 1; i < failures && pause < kLongestPause; ++i)
        pause *= 2;
    return std::min(pause, kLongestPause);
}

QList<Pending> UploadQueue::pendingList() const {
    return decoded(Defaults::shared().value(Keys::pending));
}

void UploadQueue::setPendingCount(int count) {
    if (m_pendingCount == count) return;
    m_pendingCount = count;
    emit changed();
}

QList<Pending> UploadQueue::store(const Pending& record) {
    const QJsonValue next =
        Defaults::shared().update(Keys::pending, [record](const QJsonValue& stored) {
            QList<Pending> list = decoded(stored);
            Pending entry = record;
            bool placed = false;
            for (qsizetype i = 0; i < list.size();) {
                if (list[i].file != record.file) {
                    ++i;
                    continue;
                }
                if (!entry.stereo) entry.stereo = list[i].stereo;
                if (placed) {
                    list.removeAt(i);
                    continue;
                }
                list[i] = entry;
                placed = true;
                ++i;
            }
            if (!placed) list.append(entry);
            return QJsonValue(encodePending(list));
        });
    return decoded(next);
}

void UploadQueue::drop(const QString& file) {
    const QJsonValue next =
        Defaults::shared().update(Keys::pending, [file](const QJsonValue& stored) {
            QList<Pending> list = decoded(stored);
            list.removeIf([&](const Pending& p) { return p.file == file; });
            return QJsonValue(encodePending(list));
        });
    setPendingCount(int(decoded(next).size()));
}

void UploadQueue::setUploads(QList<Upload> uploads) {
    if (uploads == m_uploads) return;
    m_uploads = std::move(uploads);
    emit changed();
}

void UploadQueue::load() {
    setUploads(decodeUploads(Defaults::shared().value(Keys::uploads)).value_or(QList<Upload>{}));
    const QDateTime now = Clock::shared().now();
    for (const Upload& upload : std::as_const(m_uploads)) {
        if (!upload.state && upload.at.msecsTo(now) < qint64(kRewatchSeconds * 1000))
            m_jobs.watch(upload.id);
    }
    watchNetwork();
}

void UploadQueue::watchNetwork() {
    if (!QNetworkInformation::instance() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return; // no backend here: the timed retries still run
    connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                if (reachability == QNetworkInformation::Reachability::Online && m_failures > 0)
                    retry();
            });
}

void UploadQueue::refresh() {
    // Listed here; each file is checked again when the change is applied under the store's
    // lock, so a record another process wrote meanwhile is judged by its file as it is then.
    const QList<Recovery::PendingFile> files = Recovery::pendingFiles();
    const QJsonValue next =
        Defaults::shared().update(Keys::pending, [files](const QJsonValue& stored) {
            QList<Pending> kept;
            QSet<QString> seen;
            for (const Pending& p : decoded(stored)) {
                if (seen.contains(p.file) || !Recovery::isQueuable(p.file)) continue;
                seen.insert(p.file);
                kept.append(p);
            }
            // A recording moved into the folder whose record was never written (a crash or
            // a quit between the two steps).
            for (const Recovery::PendingFile& f : files) {
                if (seen.contains(f.file) || !Recovery::isQueuable(f.file)) continue;
                seen.insert(f.file);
                kept.append(
                    Pending{f.file, Recovery::recordingName(std::nullopt, f.modified), f.modified,
                            std::nullopt});
            }
            return QJsonValue(encodePending(kept));
        });
    setPendingCount(int(decoded(next).size()));
}

void UploadQueue::add(const Pending& record) {
    setPendingCount(int(store(record).size()));
}

void UploadQueue::jobFinished(const QString& id, const QString& status, const QString& title) {
    QList<Upload> uploads = m_uploads;
    for (Upload& upload : uploads) {
        if (upload.id != id) continue;
        upload.state = status;
        if (!title.isEmpty()) upload.name = title;
        const Upload done = upload;
        setUploads(uploads);
        Defaults::shared().update(Keys::uploads, [done](const QJsonValue& stored) {
            QList<Upload> list = decodeUploads(stored).value_or(QList<Upload>{});
            bool found = false;
            for (Upload& u : list) {
                if (u.id != done.id) continue;
                u = done;
                found = true;
            }
            // Listed only in this process so far: it belongs in the stored list too.
            if (!found) list.prepend(done);
            return QJsonValue(encodeUploads(list.mid(0, kRecentUploads)));
        });
        break;
    }
}

QCoro::Task<> UploadQueue::recover() {
    if (m_recovering) co_return;
    m_recovering = true;
    QPointer<UploadQueue> self(this);
    QFuture<Recovery::Outcome> work = QtConcurrent::run(&Recovery::recoverScratch);
    const Recovery::Outcome outcome = co_await work;
    if (!self) co_return;
    m_recovering = false;
    refresh();
    // A folder that could not be saved now (a full disk) is tried again later by itself.
    if (!outcome.kept.isEmpty()) {
        ++m_failures;
        retryLater();
    } else if (outcome.queued > 0 && m_account.token()) {
        retry();
    }
}

void UploadQueue::retryLater() {
    waitAndRetry(++m_retryGeneration, pauseAfter(std::max(m_failures, 1)));
}

QCoro::Task<> UploadQueue::waitAndRetry(int generation, std::chrono::milliseconds pause) {
    QPointer<UploadQueue> self(this);
    auto waiting = Clock::shared().sleep(pause);
    co_await std::move(waiting);
    if (!self || generation != m_retryGeneration) co_return;
    retry();
}

QCoro::Task<> UploadQueue::retry() {
    if (m_uploading) {
        // Never two passes at once: this one follows the running pass.
        m_again = true;
        co_return;
    }
    QPointer<UploadQueue> self(this);
    do {
        m_again = false;
        auto one = pass();
        co_await std::move(one);
        if (!self) co_return;
    } while (m_again && m_failures == 0 && m_account.token());
}

QCoro::Task<> UploadQueue::pass() {
    QPointer<UploadQueue> self(this);
    ++m_retryGeneration; // this pass stands for any automatic one that was waiting
    m_uploading = true;
    auto recovering = recover();
    co_await std::move(recovering);
    if (!self) co_return;

    if (!m_account.token()) {
        m_uploading = false;
        m_notice.setBusy(std::nullopt);
        if (m_pendingCount > 0 && !m_notice.message())
            m_notice.setMessage(
                tx("登录后会自动上传录音。", "Sign in and the recording will upload."));
        co_return;
    }
    const QString token = *m_account.token();

    QString language = QStringLiteral("auto");
    try {
        auto request = API::call(QStringLiteral("/api/settings"), QStringLiteral("GET"), token);
        const QJsonObject settings = co_await std::move(request);
        const QJsonValue value = settings.value(QStringLiteral("default_language"));
        if (value.isString()) language = value.toString();
    } catch (const std::exception&) {
        // Any failure: the service picks the language itself.
    }
    if (!self) co_return;

    refresh();
    const QList<Pending> snapshot = pendingList();
    bool failed = false;
    for (const Pending& record : snapshot) {
        // Only a regular file directly in the pending folder is ever opened or deleted.
        if (!Recovery::isQueuable(record.file)) {
            drop(record.file);
            continue;
        }
        m_notice.setBusy(tx(QStringLiteral("正在上传「") + record.name + QStringLiteral("」…"),
                            QStringLiteral("Uploading “") + record.name + QStringLiteral("”…")));
        QList<QPair<QString, QString>> fields{
            {QStringLiteral("started"), QString::number(record.at.toSecsSinceEpoch())}};
        if (record.stereo.value_or(false))
            fields.append({QStringLiteral("tracks"), QStringLiteral("me_left")});
        const QString path = Paths::pendingDir() + u'/' + record.file;

        std::optional<QString> jobId;
        std::optional<QString> failure;
        bool unauthorized = false;
        try {
            auto sending = API::upload(path, record.name, language, token, fields);
            jobId = co_await std::move(sending);
        } catch (const APIError& e) {
            unauthorized = e.status() == 401;
            failure = e.message();
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!self) co_return;

        if (!jobId) {
            if (unauthorized) {
                m_account.signedOutByServer();
            } else {
                failed = true;
                m_notice.setMessage(tx(
                    QStringLiteral("上传没成功：") + *failure +
                        QStringLiteral("。录音存在本机，可以稍后重试。"),
                    QStringLiteral("Upload failed: ") + *failure +
                        QStringLiteral(". The recording is saved on this Mac; try again later.")));
            }
            break;
        }

        if (Recovery::isQueuable(record.file)) QFile::remove(path);
        drop(record.file);
        const Upload upload{*jobId, record.name, record.at, std::nullopt};
        QList<Upload> uploads = m_uploads;
        uploads.prepend(upload);
        setUploads(uploads.mid(0, kRecentUploads));
        Defaults::shared().update(Keys::uploads, [upload](const QJsonValue& stored) {
            QList<Upload> list = decodeUploads(stored).value_or(QList<Upload>{});
            list.removeIf([&](const Upload& u) { return u.id == upload.id; });
            list.prepend(upload);
            return QJsonValue(encodeUploads(list.mid(0, kRecentUploads)));
        });
        m_notice.setMessage(std::nullopt);
        m_notifier.uploaded(record.name, *jobId);
        m_jobs.watch(*jobId);
    }
    m_uploading = false;
    m_notice.setBusy(std::nullopt);
    if (failed) {
        ++m_failures;
        retryLater();
    } else {
        m_failures = 0;
        // Recorded while this pass ran: the following pass picks them up.
        const QList<Pending> now = pendingList();
        m_again = m_again || std::any_of(now.cbegin(), now.cend(), [&](const Pending& p) {
                      return !snapshot.contains(p);
                  });
    }
}
