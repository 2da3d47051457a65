/*
 * Works out the service address, the web page links and the build identity from the defaults store
 * and build-time macros. server() reads the store on each call and page() builds on it, so neither
 * keeps an address of its own; the build number is parsed once and kept.
 */
#include "service/Config.h"

#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"

namespace Config {

QUrl server() {
    if (auto text = Defaults::shared().stringValue(Keys::server)) {
        QUrl url(*text, QUrl::StrictMode);
        if (url.isValid() && !url.isEmpty()) return url;
    }
    return QUrl(QString::fromLatin1(builtInServer));
}

QUrl page(const QString& path) {
    QString base = server().toString();
    qsizetype start = 0, end = base.size();
    while (start < end && base[start] == u'/')
        ++start;
    while (end > start && base[end - 1] == u'/')
        --end;
    return QUrl(base.mid(start, end - start) + QStringLiteral("/#/") + path);
}

qint64 parseBuild(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    if (i == text.size()) return 0;
    quint64 value = 0;
    const quint64 limit = negative ? quint64(INT64_MAX) + 1 : quint64(INT64_MAX);
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9') return 0;
        const unsigned digit = c.unicode() - u'0';
        // Checked before multiplying, so value never passes limit: at 922337203685477580 a digit 7
        // still fits INT64_MAX, while an 8 gives 0.
        if (value > (limit - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    // Unsigned negation wraps, so a magnitude of 2^63 becomes INT64_MIN without signed overflow.
    return negative ? qint64(0 - value) : qint64(value);
}

qint64 build() {
    static const qint64 value = parseBuild(QStringLiteral(TAVELKO_BUILD_NUMBER));
    return value;
}

QString version() {
    return QStringLiteral(TAVELKO_VERSION);
}

} // namespace Config
