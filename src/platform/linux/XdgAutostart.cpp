/*
 * Keeps the open-at-login setting entirely in one desktop entry: setEnabled() writes or deletes
 * the file, and isEnabled() reads it afresh, so changes made by other programs count too. Both
 * find it through entryPath(), and execArgument() escapes the program's path for it.
 */
#include "platform/linux/XdgAutostart.h"

#include "common/Text.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

std::unique_ptr<Autostart> Autostart::createDefault() {
    return std::make_unique<XdgAutostart>();
}

XdgAutostart::XdgAutostart(QString folder, QString executable)
    : m_folder(std::move(folder)), m_executable(std::move(executable)) {}

QString XdgAutostart::entryPath() const {
    const QString folder =
        m_folder.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                  QStringLiteral("/autostart")
            : m_folder;
    return folder + QStringLiteral("/tavelko.desktop");
}

// Two layers of escaping, in this order. For /opt/my app/$x the space and $ call for quotes,
// giving "/opt/my app/\$x"; the file format's layer then makes it "/opt/my app/\\$x".
QString XdgAutostart::execArgument(const QString& path) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    const bool quote =
        std::any_of(path.cbegin(), path.cend(), [](QChar c) { return reserved.contains(c); });
    QString arg;
    if (quote) arg += u'"';
    for (QChar c : path) {
        if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) arg += u'\\';
        if (c == u'%') arg += u'%';
        arg += c;
    }
    if (quote) arg += u'"';
    // The file format's own escapes come on top: each backslash doubled, and the characters
    // that would break the line.
    arg.replace(u'\\', QStringLiteral("\\\\"));
    // These come after the backslash doubling, which would otherwise turn the \n written here into
    // \\n.
    arg.replace(u'\n', QStringLiteral("\\n"));
    arg.replace(u'\t', QStringLiteral("\\t"));
    arg.replace(u'\r', QStringLiteral("\\r"));
    return arg;
}

bool XdgAutostart::isEnabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith("Hidden=") && line.mid(7).trimmed().toLower() == "true") return false;
    }
    return true;
}

std::optional<QString> XdgAutostart::setEnabled(bool on) {
    const QString path = entryPath();
    if (!on) {
        // An entry that is already gone counts as success.
        if (QFile::exists(path) && !QFile::remove(path))
            return tx("没能关闭开机自动打开：", "Couldn't turn off opening at login: ") + path;
        return std::nullopt;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString exec =
        m_executable.isEmpty() ? QCoreApplication::applicationFilePath() : m_executable;
    // QSaveFile replaces the entry only on commit(), so a failure leaves the previous one as it
    // was. commit() also reports earlier write errors, and a folder that couldn't be made shows up
    // as a failed open().
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        out.write("[Desktop Entry]\nType=Application\nName=Tavelko\n");
        out.write("Exec=" + execArgument(exec).toUtf8() + "\n");
        out.write("Icon=tavelko\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
        if (out.commit()) return std::nullopt;
    }
    return tx("没能设置开机自动打开：", "Couldn't set up opening at login: ") + out.errorString();
}
