/*
 * Finds the name to show for an application id by searching desktop entry files. nameFor checks
 * the id, builds two candidate file names from it, tries them folder by folder in the order of
 * m_dirs and passes the bytes to parseName, which picks the best localized name. Both orders that
 * decide the result, of folders and of locale keys, come from environment variables through
 * defaultDirs and chineseLocaleKeys.
 */
#include "platform/linux/DesktopNames.h"

#include <QDir>
#include <QFile>

namespace {

QString env(const char* name) {
    return qEnvironmentVariable(name);
}

// A desktop entry's string value: escapes resolved, control characters turned into spaces so
// the name stays on one line.
QString unescape(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        QChar c = value.at(i);
        // The second character is consumed together with the backslash, so two backslashes
        // followed by n give a backslash and an n, not a space. A backslash at the very end has no
        // partner and stays as it is.
        if (c == u'\\' && i + 1 < value.size()) {
            const QChar e = value.at(++i);
            if (e == u'\\')
                c = u'\\';
            else if (e == u's' || e == u'n' || e == u't' || e == u'r')
                c = u' ';
            else
                c = e;
        }
        if (c.category() == QChar::Other_Control) c = u' ';
        out.append(c);
    }
    // Also trims and collapses runs of spaces, so a value made only of escaped blanks comes out
    // empty and parseName skips it.
    return out.simplified();
}

// An application id may become a file name only when it cannot name anything else.
bool safeFileStem(const QString& id) {
    return !id.isEmpty() && id.size() <= 255 && !id.contains(u'/') && !id.contains(QChar(0)) &&
           id != QLatin1String(".") && id != QLatin1String("..");
}

// "zh_TW.UTF-8@mod" → zh_TW@mod, zh_TW, zh@mod, zh: the matching order of desktop entries.
QStringList localeVariants(const QString& locale) {
    QString rest = locale;
    QString modifier;
    const qsizetype at = rest.indexOf(u'@');
    if (at >= 0) {
        // The modifier keeps its @, so it can be appended as it is. It is cut off before the
        // encoding because it stands last in the string.
        modifier = rest.mid(at);
        rest = rest.left(at);
    }
    rest = rest.section(u'.', 0, 0);
    const QString lang = rest.section(u'_', 0, 0);
    QStringList out;
    if (!modifier.isEmpty()) out << rest + modifier;
    out << rest;
    if (!modifier.isEmpty()) out << lang + modifier;
    out << lang;
    // Without a territory the full and the short form are equal: "zh" yields zh twice and is
    // reduced to one.
    out.removeDuplicates();
    out.removeAll(QString());
    return out;
}

} // namespace

DesktopNames::DesktopNames(QStringList dirs) : m_dirs(std::move(dirs)) {}

QStringList DesktopNames::defaultDirs() {
    QString dataHome = env("XDG_DATA_HOME");
    if (dataHome.isEmpty()) dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QString dataDirs = env("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList out{dataHome + QStringLiteral("/applications")};
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts))
        out << dir + QStringLiteral("/applications");
    out << dataHome + QStringLiteral("/flatpak/exports/share/applications")
        << QStringLiteral("/var/lib/flatpak/exports/share/applications")
        << QStringLiteral("/var/lib/snapd/desktop/applications");
    // Keeps the first occurrence, so a Flatpak folder already listed in XDG_DATA_DIRS holds its
    // earlier, higher place.
    out.removeDuplicates();
    return out;
}

QStringList DesktopNames::chineseLocaleKeys() {
    QStringList out;
    // The first variable with a value decides, even if it is not Chinese: LANGUAGE=en with
    // LANG=zh_TW adds nothing from the environment.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString first = env(name).section(u':', 0, 0);
        if (first.isEmpty()) continue;
        if (first.startsWith(QLatin1String("zh"))) out << localeVariants(first);
        break;
    }
    // For zh_TW.UTF-8 the list becomes zh_TW, zh, zh_CN: the later duplicate zh is dropped, so
    // plain zh is preferred to zh_CN there.
    out << QStringLiteral("zh_CN") << QStringLiteral("zh");
    out.removeDuplicates();
    return out;
}

std::optional<QString> DesktopNames::parseName(const QByteArray& entry,
                                               const QStringList& localeKeys) {
    bool inEntry = false;
    QString plain;
    QString best;
    // One past the last index, so a key found in the list beats it; a lower rank wins whatever the
    // order of lines in the file.
    qsizetype bestRank = localeKeys.size();
    for (const QByteArray& raw : entry.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // Only the main group names the application; actions have names of their own.
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = unescape(line.mid(eq + 1).trimmed());
        if (value.isEmpty()) continue;
        if (key == QLatin1String("Name")) {
            if (plain.isEmpty()) plain = value;
        } else if (key.startsWith(QLatin1String("Name[")) && key.endsWith(u']')) {
            // Strips "Name[" and "]": Name[zh_CN] has 11 characters, so 5 are taken from position
            // 5. A locale not asked for gives -1.
            const qsizetype rank = localeKeys.indexOf(key.mid(5, key.size() - 6));
            if (rank >= 0 && rank < bestRank) {
                bestRank = rank;
                best = value;
            }
        }
    }
    if (!best.isEmpty()) return best;
    if (!plain.isEmpty()) return plain;
    return std::nullopt;
}

std::optional<QString> DesktopNames::nameFor(const QString& appId, bool chinese) const {
    if (!safeFileStem(appId)) return std::nullopt;
    const QStringList files{appId + QStringLiteral(".desktop"),
                            appId + u'_' + appId + QStringLiteral(".desktop")};
    const QStringList keys = chinese ? chineseLocaleKeys() : QStringList();
    // Folders form the outer loop, so either file name in an earlier folder wins over both in a
    // later one.
    for (const QString& dir : m_dirs) {
        for (const QString& file : files) {
            QFile f(dir + u'/' + file);
            if (!f.open(QIODevice::ReadOnly)) continue;
            // Bounds the memory used for one entry; a name beyond the first 256 KiB is not seen.
            const QByteArray entry = f.read(256 * 1024);
            // A file without a usable name does not end the search; the next candidate is tried.
            if (auto name = parseName(entry, keys)) return name;
        }
    }
    return std::nullopt;
}
