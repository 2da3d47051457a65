#pragma once

#include "platform/TonePlayer.h"

#include <QThreadPool>
#include <chrono>

// Plays the test sounds through libpulse on the default sink. Each sound is one short
// connection made on a thread of the player's own pool (one thread: sounds never overlap or
// reorder), with every wait bounded: the connection and the stream get `connectDeadline`, the
// playback the sound's length plus that. A missing or stuck server makes the sound silent.
class PulseTonePlayer final : public TonePlayer {
  public:
    static constexpr std::chrono::milliseconds connectDeadline{2000};

    PulseTonePlayer();
    ~PulseTonePlayer() override;

    void play(Sound sound) override;
    // Plays sound on the calling thread and returns once it has been played (true) or given
    // up (false). Any thread but the main thread.
    static bool playNow(Sound sound);

  private:
    QThreadPool m_pool;
};
