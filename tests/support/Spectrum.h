#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

// How loud one frequency is in a recorded channel, for tests that play tones of their own.
// samples: interleaved, `channels` per frame; the channel read is `channel`.
struct Channel {
    const std::vector<float>& samples;
    int channels = 1;
    int channel = 0;
    int rate = 48000;
    std::size_t frames() const { return samples.size() / std::size_t(std::max(channels, 1)); }
    float at(std::size_t frame) const {
        return samples[frame * std::size_t(channels) + std::size_t(channel)];
    }
};

// The amplitude of frequency f over frames [a, b) (Goertzel over a Hann window, so that
// another tone nearby does not leak into it).
inline double goertzel(const Channel& c, double f, std::size_t a, std::size_t b) {
    const double w = 2 * std::numbers::pi * f / c.rate;
    const double k = 2 * std::cos(w);
    const double n = double(b - a);
    double s1 = 0, s2 = 0, weights = 0;
    for (std::size_t i = a; i < b; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - a) / n);
        weights += hann;
        const double s0 = hann * c.at(i) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return weights > 0 ? 2 * std::sqrt(std::max(power, 0.0)) / weights : 0;
}

// The mean amplitude of frequency f over [from, to) seconds, in 100 ms windows: a stream that
// is recreated or moved starts at another phase, which one long window would count as less.
inline double amplitudeOf(const Channel& c, double f, double from, double to) {
    const std::size_t window = std::size_t(c.rate / 10);
    const std::size_t end = std::min(c.frames(), std::size_t(to * c.rate));
    double sum = 0;
    int n = 0;
    for (std::size_t a = std::size_t(std::max(from, 0.0) * c.rate); a + window <= end;
         a += window, ++n)
        sum += goertzel(c, f, a, a + window);
    return n ? sum / n : 0;
}

// Decibels of an amplitude against a reference amplitude.
inline double decibels(double amplitude, double reference) {
    return 20 * std::log10(std::max(amplitude, 1e-9) / reference);
}
