#pragma once

#include "common/Installed.h"

#include <memory>
#include <vector>

// Three short, clearly different sounds for the setup test, played on the normal output (the
// default sink, which the system-audio capture records).
//
// Threading: play() is called on the main thread and returns at once; the sound is made and
// played on a thread of the player's own. Without a sound server the sounds are silent.
class TonePlayer : public InstalledService<TonePlayer> {
  public:
    enum class Sound { glass, purr, hero };

    virtual ~TonePlayer() = default;
    virtual void play(Sound sound) = 0;

    // The sound's samples: mono 32-bit float at `rate`, peaks below 1.
    static std::vector<float> samples(Sound sound);
    static constexpr int rate = 48000;

    static std::unique_ptr<TonePlayer> createDefault();
};
