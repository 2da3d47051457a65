#include "platform/Autostart.h"

#include <atomic>

namespace {
std::atomic<Autostart*> installed{nullptr};
}

Autostart& Autostart::shared() {
    if (Autostart* a = installed.load())
        return *a;
    static const std::unique_ptr<Autostart> platform = createPlatformDefault();
    return *platform;
}

void Autostart::setShared(Autostart* autostart) { installed = autostart; }
