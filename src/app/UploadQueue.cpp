#include "app/UploadQueue.h"

#include "app/Account.h"
#include "app/JobWatcher.h"
#include "app/Notice.h"
#include "app/Notifier.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "platform/Paths.h"
#include "service/Api.h"

#include <QDir>
#include <QFile>
#include <QPointer>

namespace {
constexpr int kRecentUploads = 5;
constexpr double kRewatchSeconds = 21600; // jobs younger than six hours are watched again
} // namespace

UploadQueue::UploadQueue(Account& account, JobWatcher& jobs, Notice& notice, Notifier& notifier,
                         QObject* parent)
    : QObject(parent), m_account(account), m_jobs(jobs), m_notice(notice), m_notifier(notifier) {}

QList<Pending> UploadQueue::pendingList() const {
    return decodePending(Defaults::shared().value(Keys::pending)).value_or(QList<Pending>{});
}

void UploadQueue::setPendingList(const QList<Pending>& list) {
    Defaults::shared().setValue(Keys::pending, encodePending(list));
    if (m_pendingCount != int(list.size())) {
        m_pendingCount = int(list.size());
        emit changed();
    }
}

void UploadQueue::setUploads(QList<Upload> uploads) {
    if (uploads == m_uploads) return;
    m_uploads = std::move(uploads);
    emit changed();
}

void UploadQueue::storeUploads() {
    Defaults::shared().setValue(Keys::uploads, encodeUploads(m_uploads));
}

void UploadQueue::load() {
    setUploads(decodeUploads(Defaults::shared().value(Keys::uploads)).value_or(QList<Upload>{}));
    const QDateTime now = Clock::shared().now();
    for (const Upload& upload : std::as_const(m_uploads)) {
        if (!upload.state && upload.at.msecsTo(now) < qint64(kRewatchSeconds * 1000))
            m_jobs.watch(upload.id);
    }
}

void UploadQueue::refresh() {
    const QDir folder(Paths::pendingDir());
    QList<Pending> kept;
    for (const Pending& p : pendingList()) {
        if (folder.exists(p.file)) kept.append(p);
    }
    setPendingList(kept);
}

void UploadQueue::add(const Pending& record) {
    QList<Pending> list = pendingList();
    list.append(record);
    setPendingList(list);
}

void UploadQueue::jobFinished(const QString& id, const QString& status, const QString& title) {
    QList<Upload> uploads = m_uploads;
    for (Upload& upload : uploads) {
        if (upload.id != id) continue;
        upload.state = status;
        if (!title.isEmpty()) upload.name = title;
        setUploads(uploads);
        storeUploads();
        break;
    }
}

QCoro::Task<> UploadQueue::retry() {
    if (m_uploading) co_return;
    if (!m_account.token()) {
        m_notice.setBusy(std::nullopt);
        if (m_pendingCount > 0 && !m_notice.message())
            m_notice.setMessage(
                tx("登录后会自动上传录音。", "Sign in and the recording will upload."));
        co_return;
    }
    QPointer<UploadQueue> self(this);
    const QString token = *m_account.token();
    m_uploading = true;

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

    const QList<Pending> snapshot = pendingList();
    for (const Pending& record : snapshot) {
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
            if (unauthorized)
                m_account.signedOutByServer();
            else
                m_notice.setMessage(tx(
                    QStringLiteral("上传没成功：") + *failure +
                        QStringLiteral("。录音存在本机，可以稍后重试。"),
                    QStringLiteral("Upload failed: ") + *failure +
                        QStringLiteral(". The recording is saved on this Mac; try again later.")));
            break;
        }

        QFile::remove(path);
        QList<Pending> remaining = pendingList();
        remaining.removeIf([&](const Pending& p) { return p.file == record.file; });
        setPendingList(remaining);
        QList<Upload> uploads = m_uploads;
        uploads.prepend(Upload{*jobId, record.name, record.at, std::nullopt});
        uploads = uploads.mid(0, kRecentUploads);
        setUploads(uploads);
        storeUploads();
        m_notice.setMessage(std::nullopt);
        m_notifier.uploaded(record.name, *jobId);
        m_jobs.watch(*jobId);
    }
    m_uploading = false;
    m_notice.setBusy(std::nullopt);
}
