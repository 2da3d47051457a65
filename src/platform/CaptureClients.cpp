#include "platform/CaptureClients.h"

#include <atomic>

namespace {
std::atomic<CaptureClients*> installed{nullptr};
}

CaptureClients& CaptureClients::shared() {
    if (CaptureClients* c = installed.load())
        return *c;
    // Created on first use and kept, with its sound-server connection, until the process ends.
    static const std::unique_ptr<CaptureClients> platform = createPlatformDefault();
    return *platform;
}

void CaptureClients::setShared(CaptureClients* clients) { installed = clients; }
