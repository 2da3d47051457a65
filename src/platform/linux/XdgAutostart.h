#pragma once

#include "platform/Autostart.h"

// An XDG autostart entry, <folder>/tavelko.desktop; enabled when it exists and is not Hidden.
class XdgAutostart final : public Autostart {
  public:
    // An empty folder means $XDG_CONFIG_HOME/autostart, looked up at each call.
    explicit XdgAutostart(QString folder = {}, QString executable = {});

    bool isEnabled() const override;
    std::optional<QString> setEnabled(bool on) override;

    QString entryPath() const;

    // path as one argument of a desktop entry's Exec key, as the line is written in the file:
    // in double quotes only when it holds a character the Desktop Entry format reserves (openers
    // with a simpler parser, such as xdg-open's generic one, mishandle quotes), "%" doubled,
    // and the string escapes of the file format on top.
    static QString execArgument(const QString& path);

  private:
    QString m_folder;
    QString m_executable;
};
