#pragma once

#include <QString>
#include <optional>

// The device token in the desktop's secret store. Main thread. Never log or show the token.
namespace Keychain {
// None when there is no item, the store can't be read, or the bytes are not valid UTF-8.
std::optional<QString> get();
// Replaces the item: delete, then add. Failures are not reported.
void set(const QString& token);
void remove();
} // namespace Keychain
