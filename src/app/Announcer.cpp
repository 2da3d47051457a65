/*
 * Turns upload and job events into desktop notifications and opens a job's page when its
 * notification is clicked. The link between the two is m_jobs: posting files the identifier with
 * the job, and the click handler looks it up. A job moves from an "up-" notice to a "done-" one,
 * so for job 7 "up-7" is withdrawn before "done-7" is posted.
 */
#include "app/Announcer.h"

#include "common/Text.h"
#include "platform/Desktop.h"
#include "platform/Notifications.h"
#include "service/Config.h"

#include <QUuid>

Announcer::Announcer(Notifications& notifications, QObject* parent)
    : QObject(parent), m_notifications(notifications) {
    // value() gives an empty string for an identifier that is not in m_jobs, so a click on a plain
    // post() or on a withdrawn notice opens nothing.
    connect(&m_notifications, &Notifications::clicked, this, [this](const QString& identifier) {
        const QString job = m_jobs.value(identifier);
        if (!job.isEmpty()) Desktop::shared().openUrl(Config::page(job));
    });
}

void Announcer::postWithJob(const QString& identifier, const QString& title, const QString& body,
                            const QString& jobId) {
    // Filed before posting, so a click finds its job however soon it comes.
    m_jobs.insert(identifier, jobId);
    m_notifications.post(identifier, title, body);
}

void Announcer::withdrawUpload(const QString& jobId) {
    const QString identifier = QStringLiteral("up-") + jobId;
    m_notifications.withdraw(identifier);
    m_jobs.remove(identifier);
}

void Announcer::post(const QString& title, const QString& body) {
    // A new UUID each time keeps plain messages from sharing an identifier with each other or with
    // a job's notice.
    m_notifications.post(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), title, body);
}

void Announcer::uploaded(const QString& name, const QString& jobId) {
    postWithJob(QStringLiteral("up-") + jobId, tx("录音已上传", "Recording uploaded"),
                tx(QStringLiteral("「") + name + QStringLiteral("」正在出纪要，好了会再告诉你。"),
                   QStringLiteral("Making notes for “") + name +
                       QStringLiteral("”. I'll let you know when they're ready.")),
                jobId);
}

void Announcer::notesReady(const QString& title, const QString& jobId) {
    withdrawUpload(jobId);
    postWithJob(QStringLiteral("done-") + jobId, tx("纪要好了", "Notes are ready"),
                tx(QStringLiteral("「") + title + QStringLiteral("」，点这里查看。"),
                   QStringLiteral("“") + title + QStringLiteral("”. Click to open.")),
                jobId);
}

void Announcer::failed(const QString& title, const QString& error, const QString& jobId) {
    withdrawUpload(jobId);
    postWithJob(QStringLiteral("done-") + jobId,
                tx(QStringLiteral("「") + title + QStringLiteral("」没处理成功"),
                   QStringLiteral("Couldn't process “") + title + QStringLiteral("”")),
                error.isEmpty() ? tx("点这里看看。", "Click to see why.") : error, jobId);
}
