#include "platform/linux/JsonFileDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

std::unique_ptr<Defaults> Defaults::createPlatformDefault() {
    return std::make_unique<JsonFileDefaults>();
}

JsonFileDefaults::JsonFileDefaults(QString path) : m_path(std::move(path)) {}

QString JsonFileDefaults::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tavelko/defaults.json");
}

std::optional<QJsonObject> JsonFileDefaults::read() const {
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject{};
    const QByteArray bytes = file.readAll();
    if (bytes.trimmed().isEmpty())
        return QJsonObject{};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QJsonValue JsonFileDefaults::value(const QString& key) const {
    return read().value_or(QJsonObject{}).value(key);
}

void JsonFileDefaults::setValue(const QString& key, const QJsonValue& value) {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QLockFile lock(m_path + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(10000))
        return; // another writer is stuck; losing this one write beats hanging the caller

    std::optional<QJsonObject> current = read();
    if (!current) {
        // Keep what a person or another tool wrote rather than silently destroying it.
        const QString aside = m_path + QStringLiteral(".corrupt-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmss"));
        QFile::remove(aside);
        QFile::copy(m_path, aside);
        current = QJsonObject{};
    }
    if (value.isUndefined()) {
        if (!current->contains(key))
            return;
        current->remove(key);
    } else {
        current->insert(key, value);
    }

    QSaveFile out(m_path);
    if (!out.open(QIODevice::WriteOnly))
        return;
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    out.write(QJsonDocument(*current).toJson(QJsonDocument::Indented));
    out.commit();
}
