// The settings file: any bytes in defaults.json read as values or as an empty store.
#include "platform/linux/JsonFileDefaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    const JsonFileDefaults defaults(path);
    for (const char* key : {"server", "language", "pending", "uploads", "onboarded"})
        defaults.value(QString::fromLatin1(key));
    return 0;
}
