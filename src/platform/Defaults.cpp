/*
 * Typed reads layered on value(), one lookup each.
 */
#include "platform/Defaults.h"

std::optional<bool> Defaults::boolValue(const QString& key) const {
    const QJsonValue v = value(key);
    // Without this check toBool() would turn an absent key into false.
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

std::optional<QString> Defaults::stringValue(const QString& key) const {
    const QJsonValue v = value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}
