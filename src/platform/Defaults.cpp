#include "platform/Defaults.h"

#include "platform/Installed.h"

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

Defaults& Defaults::shared() { return Installed<Defaults>::get(); }

void Defaults::setShared(Defaults* defaults) { Installed<Defaults>::set(defaults); }
