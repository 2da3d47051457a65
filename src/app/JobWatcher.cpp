/*
 * Polls the service about each watched job in a coroutine of its own and reports the outcome by
 * signal. watch() enters the id in m_watching and starts follow(), which sleeps, reads the token,
 * asks for the job and then loops again or emits finished(). The id leaves the set when the loop
 * ends, so the job can be watched anew.
 */
#include "app/JobWatcher.h"

#include "common/Clock.h"
#include "common/Text.h"
#include "service/Api.h"

#include <QPointer>

namespace {
// 540 waits of 20 s come to 10,800 s: a job is followed for three hours, plus the time its
// requests take.
constexpr int kAttempts = 540;
constexpr std::chrono::seconds kInterval{20};
constexpr qsizetype maxTitle = 200; // far past what a panel row or a notification shows
constexpr qsizetype maxError = 500;
} // namespace

JobWatcher::JobWatcher(std::function<std::optional<QString>()> token, QObject* parent)
    : QObject(parent), m_token(std::move(token)) {}

void JobWatcher::watch(const QString& id) {
    if (m_watching.contains(id)) return;
    m_watching.insert(id);
    follow(id);
}

QCoro::Task<> JobWatcher::follow(QString id) {
    // The watcher may be destroyed while the coroutine is suspended, so self is tested after each
    // co_await before a member is touched.
    QPointer<JobWatcher> self(this);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto wait = Clock::shared().sleep(kInterval);
        co_await std::move(wait);
        if (!self) co_return;
        const std::optional<QString> token = m_token();
        if (!token) break;
        QJsonObject reply;
        bool gone = false;
        bool ok = false;
        try {
            auto request =
                API::call(QStringLiteral("/api/jobs/") + id, QStringLiteral("GET"), *token);
            reply = co_await std::move(request);
            ok = true;
        } catch (const APIError& e) {
            gone = e.status() == 401 || e.status() == 404;
        } catch (const std::exception&) {
        }
        if (!self) co_return;
        if (gone) break;
        // Another failure, such as a lost connection, costs one attempt and the polling goes on.
        if (!ok) continue;

        const QString status = reply.value(QStringLiteral("status")).toString();
        if (status != QLatin1String("done") && status != QLatin1String("error")) continue;
        QString title;
        const QJsonValue summary = reply.value(QStringLiteral("summary"));
        if (summary.isObject() && summary.toObject().value(QStringLiteral("title")).isString())
            title = summary.toObject().value(QStringLiteral("title")).toString();
        else if (reply.value(QStringLiteral("name")).isString())
            title = reply.value(QStringLiteral("name")).toString();
        // The service's texts go on to the panel, a notification and the settings file: each
        // cut to what a view can show, whatever length the service sent.
        emit finished(id, status, cutText(title, maxTitle),
                      cutText(reply.value(QStringLiteral("error")).toString(), maxError));
        break;
    }
    // Runs after finished() is emitted: a directly connected slot still finds the id in
    // watching().
    m_watching.remove(id);
}
