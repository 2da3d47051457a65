#pragma once

#include "common/Installed.h"

#include <QByteArray>
#include <memory>
#include <optional>

// The one secret item of the application (the device token) in the desktop's secret store.
// Calls may block briefly on the store's service but never for long: an unavailable, locked or
// unresponsive store reads as no item. Main thread; backends must not call back.
class SecretStore : public InstalledService<SecretStore> {
  public:
    virtual ~SecretStore() = default;

    virtual std::optional<QByteArray> read() = 0;
    // Adds a new item; the caller clears the old one first.
    virtual void write(const QByteArray& secret) = 0;
    // Removes every matching item; no item is no error.
    virtual void clear() = 0;

    static std::unique_ptr<SecretStore> createDefault();
};
