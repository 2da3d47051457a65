#include "service/Config.h"

#include "common/Text.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <atomic>

namespace {
QString ensureDir(const QString& path, QFile::Permissions perms = {}) {
    QDir().mkpath(path);
    if (perms)
        QFile::setPermissions(path, perms);
    return path;
}

// -1: follow the environment; 0/1: pinned by a test.
std::atomic<int> chineseOverride{-1};
} // namespace

namespace Config {

QUrl server() {
    if (auto text = Defaults::shared().stringValue(QStringLiteral("server"))) {
        QUrl url(*text, QUrl::StrictMode);
        if (url.isValid() && !url.isEmpty())
            return url;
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

QString supportDir() {
    return ensureDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                     QStringLiteral("/Tavelko"));
}

QString pendingDir() { return ensureDir(supportDir() + QStringLiteral("/待上传")); }

QString tempDir() {
    return ensureDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                         QStringLiteral("/Tavelko/tmp"),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

qint64 parseBuild(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    if (i == text.size())
        return 0;
    quint64 value = 0;
    const quint64 limit = negative ? quint64(INT64_MAX) + 1 : quint64(INT64_MAX);
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return 0;
        const unsigned digit = c.unicode() - u'0';
        if (value > (limit - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return negative ? qint64(0 - value) : qint64(value);
}

qint64 build() {
    static const qint64 value = parseBuild(QStringLiteral(TAVELKO_BUILD_NUMBER));
    return value;
}

bool chineseFromEnvironment(const QProcessEnvironment& env) {
    QString first;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = env.value(QString::fromLatin1(name));
        if (value.isEmpty())
            continue;
        // LANGUAGE is a colon-separated list; the others hold one locale.
        first = value.section(u':', 0, 0);
        if (!first.isEmpty())
            break;
    }
    return first.startsWith(QStringLiteral("zh"));
}

void setChineseOverride(std::optional<bool> chinese) {
    chineseOverride = chinese ? int(*chinese) : -1;
}

} // namespace Config

bool isChinese() {
    static const bool fromEnv = Config::chineseFromEnvironment(QProcessEnvironment::systemEnvironment());
    const int pinned = chineseOverride.load();
    return pinned >= 0 ? pinned == 1 : fromEnv;
}
