/*
 * Posts notifications and turns a click on one into opening its job's page. Each notification tied
 * to a job is entered in jobs() under its identifier; the handler that setup() connects looks the
 * clicked identifier up there. A job moves from "up-" to "done-" plus its id, so job 42 goes from
 * "up-42" to "done-42".
 */
#include "app/Notifier.h"

#include "common/Text.h"
#include "platform/Desktop.h"
#include "platform/Notifications.h"
#include "service/Config.h"

#include <QHash>
#include <QUuid>

namespace {
// Identifier -> job id, for the notifications that open a notes page when clicked.
QHash<QString, QString>& jobs() {
    // Lives in memory for this run only: an identifier posted by an earlier run is not found here.
    static QHash<QString, QString> map;
    return map;
}

void postWithJob(const QString& identifier, const QString& title, const QString& body,
                 const QString& jobId) {
    // Entered before posting, so the job is already known when a click arrives.
    jobs().insert(identifier, jobId);
    Notifications::shared().post(identifier, title, body);
}
} // namespace

void Notifier::setup() {
    // Kept between calls so that a repeated setup() replaces the handler; two handlers would open
    // the page twice per click. On the first call there is nothing to disconnect.
    static QMetaObject::Connection connection;
    QObject::disconnect(connection);
    connection = QObject::connect(&Notifications::shared(), &Notifications::clicked,
                                  &Notifications::shared(), [](const QString& identifier) {
                                      // An unknown identifier gives an empty string, and the click
                                      // then does nothing.
                                      const QString job = jobs().value(identifier);
                                      if (!job.isEmpty())
                                          Desktop::openUrl(Config::page(job));
                                  });
}

// A fresh UUID gives each message its own identifier, so it replaces no earlier one. It is not
// entered in jobs(), so a click opens no page.
void Notifier::post(const QString& title, const QString& body) {
    Notifications::shared().post(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), title,
                                 body);
}

void Notifier::uploaded(const QString& name, const QString& jobId) {
    postWithJob(QStringLiteral("up-") + jobId, tx("录音已上传", "Recording uploaded"),
                tx(QStringLiteral("「") + name + QStringLiteral("」正在出纪要，好了会再告诉你。"),
                   QStringLiteral("Making notes for “") + name +
                       QStringLiteral("”. I'll let you know when they're ready.")),
                jobId);
}

// Withdraws the upload notice and forgets its entry, leaving the job with one notification and one
// entry.
void Notifier::notesReady(const QString& title, const QString& jobId) {
    Notifications::shared().withdraw(QStringLiteral("up-") + jobId);
    jobs().remove(QStringLiteral("up-") + jobId);
    postWithJob(QStringLiteral("done-") + jobId, tx("纪要好了", "Notes are ready"),
                tx(QStringLiteral("「") + title + QStringLiteral("」，点这里查看。"),
                   QStringLiteral("“") + title + QStringLiteral("”. Click to open.")),
                jobId);
}

void Notifier::failed(const QString& title, const QString& error, const QString& jobId) {
    Notifications::shared().withdraw(QStringLiteral("up-") + jobId);
    jobs().remove(QStringLiteral("up-") + jobId);
    // Uses the same identifier as notesReady(), so a job has a single entry for its outcome. An
    // empty error falls back to a prompt to click.
    postWithJob(QStringLiteral("done-") + jobId,
                tx(QStringLiteral("「") + title + QStringLiteral("」没处理成功"),
                   QStringLiteral("Couldn't process “") + title + QStringLiteral("”")),
                error.isEmpty() ? tx("点这里看看。", "Click to see why.") : error, jobId);
}
