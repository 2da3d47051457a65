#include "platform/Defaults.h"

#include <atomic>

namespace {
std::atomic<Defaults*> installed{nullptr};
}

std::optional<bool> Defaults::boolValue(const QString& key) const {
    const QJsonValue v = value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<QString> Defaults::stringValue(const QString& key) const {
    const QJsonValue v = value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

Defaults& Defaults::shared() {
    if (Defaults* d = installed.load())
        return *d;
    static const std::unique_ptr<Defaults> platform = createPlatformDefault();
    return *platform;
}

void Defaults::setShared(Defaults* defaults) { installed = defaults; }
