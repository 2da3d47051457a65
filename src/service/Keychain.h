#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

// The device token in the desktop's secret store. Never log or show the token.
//
// The secret service may be slow, locked or hung (every store call gives up after its own
// deadline), so every operation runs on one worker thread of its own, in the order the calls
// were made: a store followed by a removal always ends removed. Call from the main thread;
// the tasks may be awaited or left to run.
namespace Keychain {
// None when there is no item, the store can't be read, or the bytes are not valid UTF-8.
QCoro::Task<std::optional<QString>> get();
// Replaces the item: delete, then add. Failures are not reported.
QCoro::Task<> set(QString token);
QCoro::Task<> remove();
} // namespace Keychain
