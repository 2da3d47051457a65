// The stored "pending" and "uploads" lists, as whatever JSON the settings file holds.
#include "app/Records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    const QJsonValue stored = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    if (const auto pending = decodePending(stored)) encodePending(*pending);
    if (const auto uploads = decodeUploads(stored)) encodeUploads(*uploads);
    return 0;
}
