#pragma once

#include "common/Installed.h"

#include <QString>
#include <QUrl>
#include <memory>

// The two sides of the sound settings: capture devices, playback devices.
enum class SoundSide { input, output };

// Small desktop services. Main thread.
class Desktop : public InstalledService<Desktop> {
  public:
    virtual ~Desktop() = default;
    // Opens a web page in the default browser.
    virtual void openUrl(const QUrl& url) = 0;
    // The computer's name as the user set it: the pretty host name, else the host name; empty
    // when neither is known.
    virtual QString computerName() const = 0;
    // Opens the desktop's sound settings on side where a known settings program is installed;
    // otherwise does nothing and says nothing.
    virtual void openSoundSettings(SoundSide side) = 0;

    static std::unique_ptr<Desktop> createPlatformDefault();
};
