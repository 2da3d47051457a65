#pragma once

#include "platform/Defaults.h"

#include <QJsonObject>

// Defaults kept as one JSON object in a file ($XDG_CONFIG_HOME/tavelko/defaults.json), readable
// and editable by hand. A write takes an exclusive lock file, reads the file afresh, changes its
// one key and atomically replaces the file, so concurrent writers of different keys (the tray
// application and a diagnostic mode) keep each other's values. A corrupt file reads as empty
// and is copied aside before the first write replaces it.
class JsonFileDefaults final : public Defaults {
public:
    explicit JsonFileDefaults(QString path = defaultPath());

    QJsonValue value(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;

    const QString& path() const { return m_path; }
    static QString defaultPath();

private:
    // nullopt when the file exists but is not a JSON object.
    std::optional<QJsonObject> read() const;

    QString m_path;
};
