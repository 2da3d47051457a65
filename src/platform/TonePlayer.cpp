#include "platform/TonePlayer.h"

#include <cmath>
#include <numbers>

namespace {

// A sine of frequency f at time t (seconds).
double sine(double f, double t) {
    return std::sin(2 * std::numbers::pi * f * t);
}

// Short attack, exponential decay: a struck sound without clicks at either end.
double envelope(double t, double length, double decay) {
    const double attack = std::min(1.0, t / 0.005);
    const double release = std::min(1.0, (length - t) / 0.01);
    return attack * std::max(0.0, release) * std::exp(-t / decay);
}

} // namespace

std::vector<float> TonePlayer::samples(Sound sound) {
    double length = 0.4;
    switch (sound) {
    case Sound::glass:
        length = 0.45;
        break;
    case Sound::purr:
        length = 0.4;
        break;
    case Sound::hero:
        length = 0.6;
        break;
    }
    const auto frames = std::size_t(length * rate);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        switch (sound) {
        case Sound::glass:
            // A bright bell: a high partial with an inharmonic overtone.
            v = envelope(t, length, 0.12) * (0.7 * sine(1568, t) + 0.3 * sine(4186, t));
            break;
        case Sound::purr:
            // A low hum, trembling 25 times a second.
            v = envelope(t, length, 0.2) * (0.6 + 0.4 * sine(25, t)) *
                (0.8 * sine(196, t) + 0.2 * sine(392, t));
            break;
        case Sound::hero: {
            // A rising major arpeggio, one note every 0.15 s.
            const double notes[] = {523.25, 659.25, 783.99, 1046.5};
            const int n = std::min(3, int(t / 0.15));
            const double local = t - n * 0.15;
            const double segment = n < 3 ? 0.15 : length - 3 * 0.15;
            v = envelope(local, segment, 0.18) * sine(notes[n], t);
            break;
        }
        }
        out[i] = float(0.5 * v);
    }
    return out;
}
