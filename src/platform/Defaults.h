#pragma once

#include "common/Installed.h"

#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The user-defaults store: typed values under string keys, shared with diagnostic modes that
// may run beside the application. Every write changes one key and never loses another
// process's write of a different key. Thread-safe; a value edited by hand takes effect on the
// next read after the file changed.
class Defaults : public InstalledService<Defaults> {
  public:
    // Turns the stored value of one key into its new value (undefined removes the key).
    using Change = std::function<QJsonValue(const QJsonValue&)>;

    virtual ~Defaults() = default;

    // Undefined when absent. Sees this process's own writes at once, also before they reach
    // the backing store.
    virtual QJsonValue value(const QString& key) const = 0;
    // An undefined value removes the key.
    virtual void setValue(const QString& key, const QJsonValue& value) = 0;
    // One read-modify-write of a key, atomic across processes: change is applied to the
    // freshest stored value under the store's lock, so two processes appending to the same
    // list both keep their entry. change may run more than once (first on this process's view,
    // whose result is returned, then on the stored value) and on another thread: it must be a
    // pure function of its argument.
    virtual QJsonValue update(const QString& key, Change change) = 0;
    // Blocks until every write made so far is in the backing store; false when the store
    // could not be written (the writes stay visible to this process and are tried again).
    // Not for the main thread.
    virtual bool sync() { return true; }
    void remove(const QString& key) { setValue(key, QJsonValue(QJsonValue::Undefined)); }

    // Typed reads: a value of another type reads as absent.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;

    static std::unique_ptr<Defaults> createDefault();
};
