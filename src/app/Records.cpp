/*
 * Turns lists of pending recordings and uploads into JSON arrays and back, and makes or checks the
 * file names, upload keys and display names that belong to them. Both decoders share one path: the
 * array is unwrapped first, then a reader for the record type accepts or rejects each object. The
 * functions keep no state between calls, so UploadQueue can run the upload pair inside a Defaults
 * update, decoding the stored list, changing it and encoding it again.
 */
#include "app/Records.h"

#include "common/Clock.h"
#include "common/Text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace {
// The stored value is normally the array itself; a string holding the array's JSON text is
// read too, so a list written by another tool as text is not lost.
std::optional<QJsonArray> storedArray(const QJsonValue& stored) {
    if (stored.isArray()) return stored.toArray();
    if (stored.isString()) {
        const QJsonDocument doc = QJsonDocument::fromJson(stored.toString().toUtf8());
        if (doc.isArray()) return doc.array();
    }
    return std::nullopt;
}

template <typename Record, typename Read>
std::optional<QList<Record>> decodeList(const QJsonValue& stored, Read read) {
    const auto array = storedArray(stored);
    // A value that holds no list gives nullopt, while an empty array, or one whose entries are all
    // rejected, gives an empty list. Callers can tell the two apart.
    if (!array) return std::nullopt;
    // One malformed entry costs only itself: the others are the user's recordings.
    QList<Record> out;
    for (const QJsonValue& item : *array) {
        if (!item.isObject()) continue;
        if (auto record = read(item.toObject())) out.append(std::move(*record));
    }
    return out;
}

bool hasString(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).isString();
}
} // namespace

bool isPlainFileName(const QString& name) {
    // The length counts UTF-16 units, not encoded bytes. The leading dot test covers "." and ".."
    // as well as hidden names.
    if (name.isEmpty() || name.size() > 255 || name.startsWith(u'.')) return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c == QChar(0) || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString newUploadKey() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isUploadKey(const QString& key) {
    if (key.size() != 36) return false;
    const QUuid uuid = QUuid::fromString(key);
    // QUuid also parses lower-case text, so the result is written out again and compared: a key
    // with "ab" where newUploadKey() writes "AB" parses but is refused.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces).toUpper() == key;
}

QString recordingName(const std::optional<QString>& meetingName, const QDateTime& at) {
    // Only an absent name gets the fallback word; a present one is used as it is. A local start on
    // 4 March at 09:05 adds "3/4 09:05".
    return meetingName.value_or(tx("录音", "Recording")) + u' ' +
           at.toLocalTime().toString(QStringLiteral("M/d HH:mm"));
}

QJsonArray encodePending(const QList<Pending>& list) {
    QJsonArray out;
    for (const Pending& p : list) {
        QJsonObject o{{"file", p.file}, {"name", p.name}, {"at", referenceSeconds(p.at)}};
        // Written only when known: false is stored as false, and an unknown value leaves the
        // member out, so decodePending() can restore the difference.
        if (p.stereo) o.insert(QStringLiteral("stereo"), *p.stereo);
        if (!p.key.isEmpty()) o.insert(QStringLiteral("key"), p.key);
        if (p.computer) o.insert(QStringLiteral("computer"), computerModeName(*p.computer));
        out.append(o);
    }
    return out;
}

std::optional<QList<Pending>> decodePending(const QJsonValue& stored) {
    return decodeList<Pending>(stored, [](const QJsonObject& o) -> std::optional<Pending> {
        if (!hasString(o, "file") || !hasString(o, "name") ||
            !o.value(QLatin1String("at")).isDouble())
            return std::nullopt;
        if (!isPlainFileName(o.value(QLatin1String("file")).toString())) return std::nullopt;
        Pending p{o.value(QLatin1String("file")).toString(),
                  o.value(QLatin1String("name")).toString(),
                  fromReferenceSeconds(o.value(QLatin1String("at")).toDouble()), std::nullopt};
        const QJsonValue stereo = o.value(QLatin1String("stereo"));
        // Missing and null both mean unknown. Any other type, such as the number 1, rejects the
        // whole entry.
        if (stereo.isBool())
            p.stereo = stereo.toBool();
        else if (!stereo.isUndefined() && !stereo.isNull())
            return std::nullopt;
        // A key of any other form is dropped, not the recording: the queue gives it a new one.
        const QString key = o.value(QLatin1String("key")).toString();
        if (isUploadKey(key)) p.key = key;
        // Written by a newer build, perhaps: the recording matters more than this detail.
        p.computer = computerModeFromName(o.value(QLatin1String("computer")).toString());
        return p;
    });
}

QJsonArray encodeUploads(const QList<Upload>& list) {
    QJsonArray out;
    for (const Upload& u : list) {
        QJsonObject o{{"id", u.id}, {"name", u.name}, {"at", referenceSeconds(u.at)}};
        // A missing state marks a job not known to have finished; UploadQueue::load() watches such
        // jobs again while they are recent.
        if (u.state) o.insert(QStringLiteral("state"), *u.state);
        out.append(o);
    }
    return out;
}

std::optional<QList<Upload>> decodeUploads(const QJsonValue& stored) {
    return decodeList<Upload>(stored, [](const QJsonObject& o) -> std::optional<Upload> {
        if (!hasString(o, "id") || !hasString(o, "name") ||
            !o.value(QLatin1String("at")).isDouble())
            return std::nullopt;
        Upload u{o.value(QLatin1String("id")).toString(), o.value(QLatin1String("name")).toString(),
                 fromReferenceSeconds(o.value(QLatin1String("at")).toDouble()), std::nullopt};
        const QJsonValue state = o.value(QLatin1String("state"));
        // Any string is accepted, not just the known states.
        if (state.isString())
            u.state = state.toString();
        else if (!state.isUndefined() && !state.isNull())
            return std::nullopt;
        return u;
    });
}
