#pragma once

#include <QCoroTask>
#include <QStringList>

// The diagnostic modes selected by a command-line switch. args are the list elements after
// the switch. The asynchronous modes run on the main thread while the event loop runs and
// return the process's exit status.
namespace Diag {
QCoro::Task<int> selfTest(QStringList args);
QCoro::Task<int> snapshot(QStringList args);
QCoro::Task<int> selfTestFlow(QStringList args);
QCoro::Task<int> selfTestUpdate(QStringList args);
// Runs synchronously before any event loop.
int micApps(const QStringList& args);

// Written when a mode's part of the program is not in this build yet.
int notAvailable(const char* mode);
} // namespace Diag
