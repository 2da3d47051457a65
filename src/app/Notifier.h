#pragma once

#include <QString>

// Posts the application's desktop notifications. Main thread; texts in the user's language.
namespace Notifier {
// Routes clicks: a notification that carries a job opens that job's notes page.
void setup();
void post(const QString& title, const QString& body);
void uploaded(const QString& name, const QString& jobId);
// Both withdraw the job's upload notice first and share the identifier "done-" + job.
void notesReady(const QString& title, const QString& jobId);
void failed(const QString& title, const QString& error, const QString& jobId);
} // namespace Notifier
