#pragma once

#include <QString>
#include <memory>
#include <optional>

// Whether the application opens when the user logs in. Main thread.
class Autostart {
public:
    virtual ~Autostart() = default;

    virtual bool isEnabled() const = 0;
    // Registers or unregisters; the error's text on failure.
    virtual std::optional<QString> setEnabled(bool on) = 0;

    static Autostart& shared();
    // Not owned; nullptr returns to the platform's own.
    static void setShared(Autostart* autostart);
    static std::unique_ptr<Autostart> createPlatformDefault();
};
