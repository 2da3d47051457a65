#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// User-visible application names from the desktop entries (.desktop files) of the XDG data
// folders, Flatpak's exports and snapd's desktop folder. The entry of an application id is
// "<id>.desktop" (or a Snap's "<id>_<id>.desktop") in the first folder that has one.
// Reads the files on every call; stateless apart from the folder list.
class DesktopNames final {
  public:
    // dirs: folders holding .desktop files, highest precedence first.
    explicit DesktopNames(QStringList dirs = defaultDirs());

    // The Name of appId's entry, the Chinese one (Name[zh_CN] and the like) when chinese and
    // the entry has one; none for an id that could name a path outside the folders.
    std::optional<QString> nameFor(const QString& appId, bool chinese) const;

    // $XDG_DATA_HOME/applications, each of $XDG_DATA_DIRS/applications, then the Flatpak
    // exports (user, system) and snapd's folder.
    static QStringList defaultDirs();
    // Name of the [Desktop Entry] group: the first of localeKeys that the entry has (each a
    // locale such as "zh_CN"), else the plain Name; unescaped, on one line.
    static std::optional<QString> parseName(const QByteArray& entry, const QStringList& localeKeys);
    // Locale keys to try for Chinese names: the user's own Chinese locale first, then zh_CN, zh.
    static QStringList chineseLocaleKeys();

  private:
    QStringList m_dirs;
};
