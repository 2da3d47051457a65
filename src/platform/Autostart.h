#pragma once

#include "common/Installed.h"

#include <QString>
#include <memory>
#include <optional>

// Whether the application opens when the user logs in. Main thread.
class Autostart : public InstalledService<Autostart> {
  public:
    virtual ~Autostart() = default;

    virtual bool isEnabled() const = 0;
    // Registers or unregisters; the error's text on failure.
    virtual std::optional<QString> setEnabled(bool on) = 0;

    static std::unique_ptr<Autostart> createDefault();
};
