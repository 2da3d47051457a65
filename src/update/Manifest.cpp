#include "update/Manifest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

namespace UpdateManifest {

namespace {

// A JSON number with an integral value that fits a signed 64-bit integer.
std::optional<qint64> integral(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
        return std::nullopt;
    // Integers of the JSON text are kept exactly; the double is only a fallback.
    return value.toInteger(qint64(d));
}

// A manifest address resolved against the server: absolute, with an http or https scheme (it
// is downloaded or handed to the browser); empty when it is none of that.
QUrl webAddress(const QJsonValue& value, const QUrl& server) {
    if (!value.isString()) return {};
    const QString text = value.toString();
    const QUrl relative(text, QUrl::StrictMode);
    if (text.isEmpty() || !relative.isValid()) return {};
    const QUrl absolute = server.resolved(relative);
    const QString scheme = absolute.scheme();
    if (!absolute.isValid() || absolute.isRelative() || absolute.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return {};
    return absolute;
}

} // namespace

std::optional<Update> parse(const QByteArray& body, const QUrl& server, bool chinese) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();

    const std::optional<qint64> build = integral(object.value(QLatin1String("build")));
    const QJsonValue version = object.value(QLatin1String("version"));
    const QJsonValue url = object.value(QLatin1String("url"));
    if (!build || !version.isString() || !url.isString()) return std::nullopt;

    const QUrl absolute = webAddress(url, server);
    if (absolute.isEmpty()) return std::nullopt;

    QJsonValue notes = object.value(QLatin1String(chinese ? "notes_zh" : "notes_en"));
    if (!notes.isString()) notes = object.value(QLatin1String("notes"));

    // The .deb matters only to installations from a package: a bad one leaves the field empty
    // and the release still reaches everyone else.
    return Update{*build, version.toString(), absolute,
                  notes.isString() ? notes.toString() : QString(),
                  webAddress(object.value(QLatin1String("deb")), server)};
}

QString elideNotes(const QString& notes, int maxChars, int maxLines) {
    qsizetype end = 0;
    int lines = 1;
    const qsizetype limit = qMin<qsizetype>(notes.size(), maxChars);
    for (; end < limit; ++end) {
        if (notes[end] == u'\n' && ++lines > maxLines) break;
    }
    if (end == notes.size()) return notes;
    // Never half a surrogate pair.
    if (end > 0 && notes[end - 1].isHighSurrogate()) --end;
    QString kept = notes.left(end);
    while (!kept.isEmpty() && kept.back().isSpace())
        kept.chop(1);
    return kept + QChar(0x2026);
}

CheckResult evaluate(int status, const QByteArray& body, const QUrl& server, bool chinese,
                     qint64 runningBuild) {
    if (status != 200) return Unchanged{};
    std::optional<Update> update = parse(body, server, chinese);
    if (!update) return Unchanged{};
    if (update->build > runningBuild) return std::move(*update);
    return NothingNewer{};
}

} // namespace UpdateManifest
