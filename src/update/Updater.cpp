#include "update/Updater.h"

#include "common/Error.h"
#include "common/Text.h"
#include "platform/Desktop.h"
#include "platform/Paths.h"
#include "service/Api.h"
#include "service/Config.h"
#include "update/Bundle.h"
#include "update/Install.h"
#include "update/Manifest.h"
#include "update/Signature.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>
#include <QtConcurrent>
#include <memory>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds checkInterval{21'600};
constexpr int manifestTimeoutMs = 20'000;
constexpr int downloadTimeoutMs = 60'000; // without progress
constexpr qint64 maxManifestBytes = 1 << 20;
constexpr qint64 maxDownloadBytes = qint64(4) << 30;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
using ReplyHolder = std::unique_ptr<QNetworkReply, DeleteLater>;

// Errors below 200 are the connection's; the higher ranges are Qt's reading of an HTTP status.
bool transportFailed(const QNetworkReply& reply) {
    const auto error = reply.error();
    return (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           (error != QNetworkReply::NoError &&
            !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
}

QNetworkRequest freshRequest(const QUrl& url, int timeoutMs) {
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return request;
}

QUrl manifestUrl() {
    QUrl url = Config::server();
    QString base = url.path(QUrl::FullyDecoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    url.setPath(base + QLatin1String(UpdateManifest::path), QUrl::DecodedMode);
    return url;
}

// Whether the running bundle can replace itself: its folder is writable by the user and it
// lies in an Applications folder.
bool canSelfInstall(const QString& app) {
    const QByteArray parent = QFile::encodeName(QFileInfo(app).absolutePath());
    return ::access(parent.constData(), W_OK) == 0 && Bundle::installedProperly(app);
}

// Removes the downloaded file unless it was handed on.
struct DownloadedFile {
    QString path;
    ~DownloadedFile() {
        if (!path.isEmpty()) QFile::remove(path);
    }
};

} // namespace

Updater::Updater(QObject* parent) : QObject(parent) {}

Updater::~Updater() = default;

void Updater::stage(std::optional<Update> available, bool installing,
                    std::optional<QString> error) {
    setAvailableQuietly(std::move(available));
    m_installing = installing;
    m_error = std::move(error);
    emit changed();
}

void Updater::start() {
    ++m_starts;
    check();
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(checkInterval);
        // The timer belongs to the updater and its connection names it as context: a firing
        // after the updater has gone does nothing.
        connect(m_timer, &QTimer::timeout, this, [this] { check(); });
    }
    m_timer->start();
}

QCoro::Task<> Updater::check() {
    QPointer<Updater> self(this);
    const QUrl server = Config::server();
    ReplyHolder reply(API::network().get(freshRequest(manifestUrl(), manifestTimeoutMs)));
    // The manifest is a few hundred bytes; a reply that keeps growing is not one.
    const auto collected = API::BoundedBody::collect(reply.get(), maxManifestBytes);
    co_await reply.get();
    if (!self) co_return;

    const QByteArray received = collected->take(*reply);
    const bool failed = collected->tooLarge() || transportFailed(*reply);
    const int status =
        failed ? 0 : reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = failed ? QByteArray() : received;
    UpdateManifest::CheckResult outcome =
        UpdateManifest::evaluate(status, body, server, isChinese(), Config::build());
    if (auto* update = std::get_if<Update>(&outcome))
        setAvailable(std::move(*update));
    else if (std::holds_alternative<UpdateManifest::NothingNewer>(outcome))
        setAvailable(std::nullopt);
}

void Updater::setAvailable(std::optional<Update> update) {
    if (update == m_available) return;
    setAvailableQuietly(std::move(update));
    emit changed();
}

void Updater::setAvailableQuietly(std::optional<Update> update) {
    m_available = std::move(update);
    m_notesPreview = m_available ? UpdateManifest::elideNotes(m_available->notes) : QString();
    // Read once per change (a few small files), so drawing the panel reads none.
    const RunningBundle& running = RunningBundle::shared();
    m_arrivesWithSystem = m_available && running.fromPackage() && running.packageSourceConfigured();
}

void Updater::install() {
    if (!m_available || m_installing) return;
    const RunningBundle& running = RunningBundle::shared();
    if (running.fromPackage()) {
        if (m_arrivesWithSystem) return;
        // Without the software source the package is the way in; a manifest without one still
        // leads to the release rather than nowhere.
        Desktop::shared().openUrl(m_available->package.isEmpty() ? m_available->url
                                                                 : m_available->package);
        m_error = tx("已在浏览器里下载新版本，打开它即可安装。",
                     "The new version is downloading in your browser. Open it to install.");
        emit changed();
        return;
    }
    const QString app = running.path();
    const QUrl url = m_available->url;
    const qint64 build = m_available->build;
    if (!canSelfInstall(app)) {
        Desktop::shared().openUrl(url);
        // Where the running copy lives decides where the user should put the new one.
        if (app.startsWith(QStringLiteral("/opt/")))
            m_error = tx("已在浏览器里下载新版本，解压到 /opt/tavelko 替换旧的 Tavelko.app。",
                         "The new version is downloading in your browser. Unpack it into "
                         "/opt/tavelko in place of the old Tavelko.app.");
        else
            m_error =
                tx("已在浏览器里下载新版本，解压到 ~/.local/share/tavelko 替换旧的 Tavelko.app。",
                   "The new version is downloading in your browser. Unpack it into "
                   "~/.local/share/tavelko in place of the old Tavelko.app.");
        emit changed();
        return;
    }
    m_installing = true;
    m_error.reset();
    emit changed();
    installTask(app, url, build);
}

QCoro::Task<QString> Updater::download(QUrl url) {
    QTemporaryFile temporary(Paths::tempDir() + QStringLiteral("/update-XXXXXX.tar.gz"));
    temporary.setAutoRemove(false);
    if (!temporary.open()) throw UserError(temporary.errorString());
    DownloadedFile file{temporary.fileName()};

    ReplyHolder reply(API::network().get(freshRequest(url, downloadTimeoutMs)));
    // Written as it arrives, so a release never sits whole in memory.
    std::optional<QString> writeError;
    qint64 total = 0;
    auto* r = reply.get();
    const auto connection = connect(r, &QNetworkReply::readyRead, r, [&, r] {
        const QByteArray chunk = r->readAll();
        total += chunk.size();
        if (writeError) return;
        if (total > maxDownloadBytes)
            writeError = tx("下载失败", "Download failed");
        else if (temporary.write(chunk) != chunk.size())
            writeError = temporary.errorString();
        if (writeError) r->abort();
    });
    co_await r;
    disconnect(connection);

    if (writeError) throw UpdateError(*writeError);
    if (transportFailed(*reply)) throw UserError(reply->errorString());
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        throw UpdateError(tx("下载失败", "Download failed"));
    const QByteArray rest = reply->readAll();
    if (temporary.write(rest) != rest.size() || !temporary.flush())
        throw UserError(temporary.errorString());
    temporary.close();
    co_return std::exchange(file.path, QString());
}

QCoro::Task<> Updater::installTask(QString app, QUrl url, qint64 build) {
    QPointer<Updater> self(this);
    std::optional<QString> failure;
    QString replacement;
    try {
        auto downloading = download(url);
        const QString downloaded = co_await std::move(downloading);
        // The bundle must be signed as the build on offer, and that build must be newer than
        // the running one: an older release signed with the same key is never installed.
        const Signature::Requirement requirement{RunningBundle::shared().requirement(), build,
                                                 Config::build()};
        auto preparing = QtConcurrent::run(&Install::prepare, downloaded, requirement);
        const Install::Prepared prepared = co_await preparing;
        if (prepared.error) failure = prepared.error;
        replacement = prepared.bundle;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    if (failure)
        fail(tx("更新没成功：", "Update failed: ") + *failure);
    else
        relaunch(app, replacement);
}

void Updater::relaunch(const QString& app, const QString& replacement) {
    QProcess script;
    script.setProgram(QStringLiteral("/bin/sh"));
    script.setArguments({QStringLiteral("-c"), Install::relaunchScript(), QStringLiteral("sh"),
                         QString::number(QCoreApplication::applicationPid()), app, replacement});
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setStandardErrorFile(QProcess::nullDevice());
    if (!script.startDetached()) {
        fail(script.errorString());
        return;
    }
    // The normal quit path: a running recording is finished into the queue before the
    // process ends, and only then does the script swap the bundle.
    QCoreApplication::quit();
}

void Updater::fail(const QString& message) {
    m_installing = false;
    m_error = message;
    emit changed();
}
