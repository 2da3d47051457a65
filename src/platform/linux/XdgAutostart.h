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

private:
    QString m_folder;
    QString m_executable;
};
