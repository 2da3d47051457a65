// Following a service job until its notes are ready or it failed.
#include "app/AppState.h"
#include "app/Notifier.h"
#include "common/Clock.h"
#include "service/Api.h"

#include <QPointer>

namespace {
constexpr int kAttempts = 540;
constexpr std::chrono::seconds kInterval{20};
} // namespace

// The set keeps a job to one polling loop at a time; a second call for the same id returns at
// once.
void AppState::watchJob(const QString& id) {
    if (m_watchingJobs.contains(id))
        return;
    m_watchingJobs.insert(id);
    watchJobTask(id);
}

QCoro::Task<> AppState::watchJobTask(QString id) {
    QPointer<AppState> self(this);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The wait comes before the request, so the first question goes out 20 s after watchJob().
        auto wait = Clock::instance().sleep(kInterval);
        co_await std::move(wait);
        if (!self)
            co_return;
        // Read anew after each wait: a sign-out during the sleep ends the loop without a
        // notification.
        if (!m_token)
            break;
        QJsonObject reply;
        bool gone = false;
        bool ok = false;
        try {
            auto request = API::call(QStringLiteral("/api/jobs/") + id, QStringLiteral("GET"), *m_token);
            reply = co_await std::move(request);
            ok = true;
        } catch (const APIError& e) {
            gone = e.status() == 401 || e.status() == 404;
        } catch (const std::exception&) {
        }
        if (!self)
            co_return;
        // 401 and 404 end the loop, since asking again with this token or id would not help; other
        // errors use up an attempt.
        if (gone)
            break;
        if (!ok)
            continue;

        const QString status = reply.value(QStringLiteral("status")).toString();
        if (status != QLatin1String("done") && status != QLatin1String("error"))
            continue;
        QString title;
        const QJsonValue summary = reply.value(QStringLiteral("summary"));
        if (summary.isObject() && summary.toObject().value(QStringLiteral("title")).isString())
            title = summary.toObject().value(QStringLiteral("title")).toString();
        else if (reply.value(QStringLiteral("name")).isString())
            title = reply.value(QStringLiteral("name")).toString();

        // Works on a copy, which setUploads() then takes as a whole. Only the first upload with
        // this id is updated, and an empty title leaves its name as it was.
        QList<Upload> uploads = m_uploads;
        for (Upload& upload : uploads) {
            if (upload.id != id)
                continue;
            upload.state = status;
            if (!title.isEmpty())
                upload.name = title;
            setUploads(uploads);
            storeUploads();
            break;
        }
        // Outside the loop above, so the user is told even when the job is no longer in the
        // uploads list.
        if (status == QLatin1String("done"))
            Notifier::notesReady(title, id);
        else
            Notifier::failed(title, reply.value(QStringLiteral("error")).toString(), id);
        break;
    }
    // Reached by each break and when the attempts run out; in that last case the upload's state
    // stays unchanged and nothing is posted.
    m_watchingJobs.remove(id);
}
