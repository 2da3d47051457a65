#include "platform/SecretStore.h"

#include <atomic>

namespace {
std::atomic<SecretStore*> installed{nullptr};
}

SecretStore& SecretStore::shared() {
    if (SecretStore* s = installed.load())
        return *s;
    static const std::unique_ptr<SecretStore> platform = createPlatformDefault();
    return *platform;
}

void SecretStore::setShared(SecretStore* store) { installed = store; }
