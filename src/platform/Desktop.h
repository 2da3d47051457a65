#pragma once

#include "common/Installed.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

// The two sides of the sound settings: capture devices, playback devices.
enum class SoundSide { input, output };

// Small desktop services. Main thread.
class Desktop : public QObject, public InstalledService<Desktop> {
    Q_OBJECT
  public:
    ~Desktop() override = default;
    // Opens a web page in the default browser.
    virtual void openUrl(const QUrl& url) = 0;
    // The computer's name as the user set it: the pretty host name, else the host name; empty
    // when neither is known.
    virtual QString computerName() const = 0;
    // Opens the desktop's sound settings on side where a known settings program is installed;
    // otherwise does nothing and says nothing.
    virtual void openSoundSettings(SoundSide side) = 0;
    // Whether openSoundSettings() has a program to open; a few file look-ups on PATH.
    virtual bool hasSoundSettings() const = 0;
    // The desktop's light or dark preference as last heard: true dark, false light, nullopt
    // while nothing has been heard, without a settings service, or when the desktop states no
    // preference. Never waits: the answer is read in the background from the start and kept
    // current, and prefersDarkChanged() reports each change.
    virtual std::optional<bool> prefersDark() const = 0;

    static std::unique_ptr<Desktop> createDefault();

  signals:
    void prefersDarkChanged();
};
