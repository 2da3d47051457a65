// The pending queue and the upload pass. Lists are read and written on the main thread; the
// settings request and the uploads run as network tasks.
#include "app/AppState.h"
#include "app/Notifier.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "service/Api.h"
#include "service/Config.h"

#include <QDir>
#include <QFile>
#include <QPointer>

namespace {
const QString kPending = QStringLiteral("pending");
const QString kUploads = QStringLiteral("uploads");
constexpr int kRecentUploads = 5;
} // namespace

QList<Pending> AppState::pendingList() const {
    return decodePending(Defaults::shared().value(kPending)).value_or(QList<Pending>{});
}

void AppState::setPendingList(const QList<Pending>& list) {
    Defaults::shared().setValue(kPending, encodePending(list));
    assign(m_pendingCount, int(list.size()));
}

void AppState::storeUploads() { Defaults::shared().setValue(kUploads, encodeUploads(m_uploads)); }

void AppState::refreshPending() {
    const QDir folder(Config::pendingDir());
    QList<Pending> kept;
    for (const Pending& p : pendingList()) {
        if (folder.exists(p.file))
            kept.append(p);
    }
    setPendingList(kept);
}

QCoro::Task<> AppState::retryPending() {
    if (m_uploading)
        co_return;
    if (!m_token) {
        setBusy(std::nullopt);
        if (m_pendingCount > 0 && !m_message)
            setMessage(tx("登录后会自动上传录音。", "Sign in and the recording will upload."));
        co_return;
    }
    QPointer<AppState> self(this);
    const QString token = *m_token;
    m_uploading = true;

    QString language = QStringLiteral("auto");
    try {
        auto request = API::call(QStringLiteral("/api/settings"), QStringLiteral("GET"), token);
        const QJsonObject settings = co_await std::move(request);
        const QJsonValue value = settings.value(QStringLiteral("default_language"));
        if (value.isString())
            language = value.toString();
    } catch (const std::exception&) {
        // Any failure: the service picks the language itself.
    }
    if (!self)
        co_return;

    const QList<Pending> snapshot = pendingList();
    for (const Pending& record : snapshot) {
        setBusy(tx(QStringLiteral("正在上传「") + record.name + QStringLiteral("」…"),
                   QStringLiteral("Uploading “") + record.name + QStringLiteral("”…")));
        QList<QPair<QString, QString>> fields{
            {QStringLiteral("started"), QString::number(record.at.toSecsSinceEpoch())}};
        if (record.stereo.value_or(false))
            fields.append({QStringLiteral("tracks"), QStringLiteral("me_left")});
        const QString path = Config::pendingDir() + u'/' + record.file;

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
        if (!self)
            co_return;

        if (!jobId) {
            if (unauthorized)
                signedOutByServer();
            else
                setMessage(tx(QStringLiteral("上传没成功：") + *failure +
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
        setMessage(std::nullopt);
        Notifier::uploaded(record.name, *jobId);
        watchJob(*jobId);
    }
    m_uploading = false;
    setBusy(std::nullopt);
}
