#include "platform/Notifications.h"

namespace {
Notifications* installed = nullptr;
}

Notifications& Notifications::shared() {
    if (installed)
        return *installed;
    static const std::unique_ptr<Notifications> platform = createPlatformDefault();
    return *platform;
}

void Notifications::setShared(Notifications* notifications) { installed = notifications; }
