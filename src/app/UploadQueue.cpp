#include "app/UploadQueue.h"

#include "app/Account.h"
#include "app/Announcer.h"
#include "app/JobWatcher.h"
#include "app/PendingList.h"
#include "app/Recovery.h"
#include "app/StatusLines.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "platform/FileClaim.h"
#include "platform/Paths.h"
#include "service/Api.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFile>
#include <QNetworkInformation>
#include <QPointer>
#include <QtConcurrent>

namespace {
constexpr int kRecentUploads = 5;
constexpr double kRewatchSeconds = 21600; // jobs younger than six hours are watched again
constexpr std::chrono::milliseconds kFirstPause = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kLongestPause = std::chrono::minutes(30);
} // namespace

UploadQueue::UploadQueue(Account& account, JobWatcher& jobs, StatusLines& status,
                         Announcer& announcer, QObject* parent)
    : QObject(parent), m_account(account), m_jobs(jobs), m_status(status), m_announcer(announcer) {}

UploadQueue::~UploadQueue() = default;

std::chrono::milliseconds UploadQueue::pauseAfter(int failures) {
    std::chrono::milliseconds pause = kFirstPause;
    for (int i = 1; i < failures && pause < kLongestPause; ++i)
        pause *= 2;
    return std::min(pause, kLongestPause);
}

QList<Pending> UploadQueue::pendingList() const {
    return PendingList::read();
}

void UploadQueue::setPendingCount(int count) {
    if (m_pendingCount == count) return;
    m_pendingCount = count;
    emit changed();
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

void UploadQueue::drop(const QString& file) {
    setPendingCount(int(PendingList::drop(file).size()));
}

void UploadQueue::refresh() {
    setPendingCount(int(PendingList::refresh().size()));
}

void UploadQueue::add(const Pending& record) {
    // A new recording brings back a failure notice the user closed.
    m_status.forgetDismissed();
    setPendingCount(int(PendingList::store(record).size()));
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
    QFuture<Recovery::Summary> work = QtConcurrent::run(&Recovery::recoverScratch);
    const Recovery::Summary summary = co_await work;
    if (!self) co_return;
    m_recovering = false;
    refresh();
    // A damaged file set aside is said once: it left the scratch folder with it. A folder kept
    // (below) is the more urgent news for the panel's line.
    if (!summary.setAside.isEmpty()) {
        const QString text =
            tx(QStringLiteral("上次有录音的一部分读不出来（") +
                   summary.setAside.join(QStringLiteral("；")) +
                   QStringLiteral("）。其余部分照常保存，读不出来的文件留在那里。"),
               QStringLiteral("Part of a recording from an earlier run could not be read (") +
                   summary.setAside.join(QStringLiteral("; ")) +
                   QStringLiteral("). Tavelko saves the rest of it as usual and keeps the "
                                  "damaged file there."));
        m_status.setMessage(text);
        m_announcer.post(tx("有录音的一部分读不出来", "Part of a recording could not be read"),
                         text);
    }
    // A folder that could not be saved now (a full disk, a file that cannot be read) is tried
    // again later by itself, and said once for each new list; the recordings saved now go at
    // once all the same.
    if (!summary.kept.isEmpty()) {
        ++m_failures;
        retryLater();
        if (summary.kept != m_toldKept) {
            m_toldKept = summary.kept;
            const QString text =
                tx(QStringLiteral("有录音没能保存好：") + summary.kept.join(QStringLiteral("；")) +
                       QStringLiteral("。它们留在本机，Tavelko 会再试。"),
                   QStringLiteral("Tavelko could not save all recordings from an earlier run (") +
                       summary.kept.join(QStringLiteral("; ")) +
                       QStringLiteral("). They stay on this computer, and Tavelko tries again "
                                      "later."));
            m_status.setMessage(text);
            m_announcer.post(tx("有录音还没保存好", "A recording is not saved yet"), text);
        }
    }
    if (summary.queued > 0 && m_account.token()) retry();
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
    if (m_closing) co_return;
    if (m_step != Step::idle) {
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
    } while (m_again && m_failures == 0 && m_account.token() && !m_closing);
}

QCoro::Task<> UploadQueue::finishSending(std::chrono::milliseconds limit) {
    m_closing = true;
    if (m_step != Step::sending) co_return;
    QPointer<UploadQueue> self(this);
    auto expired = std::make_shared<bool>(false);
    // The limit runs as a task of its own and wakes the wait below through the same signal.
    [](QPointer<UploadQueue> queue, std::chrono::milliseconds limit,
       std::shared_ptr<bool> expired) -> QCoro::Task<> {
        auto waiting = Clock::shared().sleep(limit);
        co_await std::move(waiting);
        *expired = true;
        if (queue) emit queue->sendingEnded();
    }(self, limit, expired);
    while (self && m_step == Step::sending && !*expired) {
        auto ended = qCoro(this, &UploadQueue::sendingEnded);
        co_await std::move(ended);
    }
}

QCoro::Task<QString> UploadQueue::language(QString token) {
    try {
        auto request = API::lookup(QStringLiteral("/api/settings"), token);
        const QJsonObject settings = co_await std::move(request);
        const QJsonValue value = settings.value(QStringLiteral("default_language"));
        if (value.isString()) co_return value.toString();
    } catch (const std::exception&) {
        // Any failure: the service picks the language itself.
    }
    co_return QStringLiteral("auto");
}

QCoro::Task<> UploadQueue::pass() {
    QPointer<UploadQueue> self(this);
    ++m_retryGeneration; // this pass stands for any automatic one that was waiting
    m_step = Step::running;
    auto recovering = recover();
    co_await std::move(recovering);
    if (!self) co_return;

    if (!m_account.token()) {
        m_step = Step::idle;
        m_status.setBusy(std::nullopt);
        if (m_pendingCount > 0 && !m_status.message())
            m_status.setMessage(
                tx("登录后会自动上传录音。", "Sign in and the recording will upload."));
        co_return;
    }
    const QString token = *m_account.token();
    auto asking = language(token);
    const QString chosen = co_await std::move(asking);
    if (!self) co_return;

    refresh();
    const QList<Pending> snapshot = pendingList();
    bool failed = false;
    bool skipped = false;
    for (const Pending& record : snapshot) {
        if (m_closing) break;
        auto sending = send(record, chosen, token);
        const Sent sent = co_await std::move(sending);
        if (!self) co_return;
        if (sent.jobId) {
            uploaded(sent.record, *sent.jobId);
        } else if (sent.failure || sent.unauthorized) {
            failed = failedUpload(sent);
            break;
        } else {
            skipped = skipped || sent.claimedElsewhere;
        }
    }
    m_step = Step::idle;
    m_status.setBusy(std::nullopt);
    if (failed) {
        ++m_failures;
        retryLater();
    } else {
        m_failures = 0;
        // Being sent by another process: looked at again later, in case that one goes away
        // before it has sent it.
        if (skipped && !m_closing) waitAndRetry(++m_retryGeneration, kFirstPause);
        // Recorded while this pass ran: the following pass picks them up.
        const QList<Pending> now = pendingList();
        m_again = m_again || std::any_of(now.cbegin(), now.cend(),
                                         [&](const Pending& p) { return !snapshot.contains(p); });
    }
}

QCoro::Task<UploadQueue::Sent> UploadQueue::send(Pending record, QString language, QString token) {
    // Only a regular file directly in the pending folder is ever opened or deleted.
    if (!PendingList::isQueuable(record.file)) {
        drop(record.file);
        co_return Sent{};
    }
    // Held until this coroutine ends, whichever way: the kernel lets go if the process dies.
    const FileClaim claim(PendingList::claimPath(record.file));
    if (!claim.held()) co_return Sent{.claimedElsewhere = true};
    // The record's key reaches the settings file before its first byte is sent, so a process
    // that finds the recording after a crash sends the same key. The wait is on a pool thread;
    // a file that cannot be written (a full disk) does not hold the upload back.
    QPointer<UploadQueue> self(this);
    auto syncing = QtConcurrent::run([] { return Defaults::shared().sync(); });
    co_await syncing;
    if (!self) co_return Sent{};
    // The list as it is now: a pass that held the claim before may have sent it meanwhile.
    const QList<Pending> now = pendingList();
    const auto current = std::find_if(now.cbegin(), now.cend(),
                                      [&](const Pending& p) { return p.file == record.file; });
    if (current == now.cend() || !PendingList::isQueuable(record.file)) co_return Sent{};
    record = *current;

    m_status.setBusy(tx(QStringLiteral("正在上传「") + record.name + QStringLiteral("」…"),
                        QStringLiteral("Uploading “") + record.name + QStringLiteral("”…")));
    QList<QPair<QString, QString>> fields{
        {QStringLiteral("started"), QString::number(record.at.toSecsSinceEpoch())}};
    if (record.stereo.value_or(false))
        fields.append({QStringLiteral("tracks"), QStringLiteral("me_left")});
    const QString path = Paths::pendingDir() + u'/' + record.file;

    Sent sent{.record = record};
    m_step = Step::sending;
    try {
        auto sending = API::upload(path, record.name, language, token, fields, record.key);
        sent.jobId = co_await std::move(sending);
    } catch (const APIError& e) {
        sent.unauthorized = e.status() == 401;
        sent.failure = e.message();
    } catch (const std::exception& e) {
        sent.failure = errorText(e);
    }
    if (!self) co_return sent;
    // The file goes while the claim is held, so no other pass finds it afterwards.
    if (sent.jobId) {
        if (PendingList::isQueuable(record.file)) QFile::remove(path);
        drop(record.file);
    }
    m_step = Step::running;
    emit sendingEnded();
    co_return sent;
}

void UploadQueue::uploaded(const Pending& record, const QString& jobId) {
    const Upload upload{jobId, record.name, record.at, std::nullopt};
    QList<Upload> uploads = m_uploads;
    uploads.removeIf([&](const Upload& u) { return u.id == jobId; });
    uploads.prepend(upload);
    setUploads(uploads.mid(0, kRecentUploads));
    Defaults::shared().update(Keys::uploads, [upload](const QJsonValue& stored) {
        QList<Upload> list = decodeUploads(stored).value_or(QList<Upload>{});
        list.removeIf([&](const Upload& u) { return u.id == upload.id; });
        list.prepend(upload);
        return QJsonValue(encodeUploads(list.mid(0, kRecentUploads)));
    });
    m_status.setMessage(std::nullopt);
    m_announcer.uploaded(record.name, jobId);
    m_jobs.watch(jobId);
}

bool UploadQueue::failedUpload(const Sent& sent) {
    if (sent.unauthorized) {
        m_account.signedOutByServer();
        return false;
    }
    const QString failure = sent.failure.value_or(QString());
    m_status.offer(sent.record.file,
                   tx(QStringLiteral("上传没成功：") + failure +
                          QStringLiteral("。录音存在本机，Tavelko 会自动再试。"),
                      QStringLiteral("Upload failed: ") + failure +
                          QStringLiteral(". The recording is saved on this computer; Tavelko will "
                                         "try again by itself.")));
    return true;
}
