#pragma once

#include "common/Installed.h"

#include <QJsonValue>
#include <QString>
#include <memory>
#include <optional>

// The user-defaults store: typed values under string keys, shared with diagnostic modes that
// may run beside the application. Every write changes one key and never loses another
// process's write of a different key. Thread-safe; reads go to the backing store each time, so
// a value edited by hand takes effect on the next read.
class Defaults : public InstalledService<Defaults> {
  public:
    virtual ~Defaults() = default;

    // Undefined when absent.
    virtual QJsonValue value(const QString& key) const = 0;
    // An undefined value removes the key.
    virtual void setValue(const QString& key, const QJsonValue& value) = 0;
    void remove(const QString& key) { setValue(key, QJsonValue(QJsonValue::Undefined)); }

    // Typed reads: a value of another type reads as absent.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;

    static std::unique_ptr<Defaults> createPlatformDefault();
};
