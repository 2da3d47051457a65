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

// The moments, in seconds, at which a tone stepping between f and 2f (tavelko-playclient
// --steps) changes: where 2f's share of the two amplitudes crosses a half, in 10 ms windows a
// millisecond apart. Stretches where neither is heard (silence, a gap) are passed over, and so
// are crossings a glitch makes.
inline std::vector<double> stepTimes(const Channel& c, double f) {
    const std::size_t window = std::size_t(c.rate / 100), hop = std::size_t(c.rate / 1000);
    std::vector<double> steps;
    double previous = -1;
    for (std::size_t a = 0; a + window <= c.frames(); a += hop) {
        const double low = goertzel(c, f, a, a + window);
        const double high = goertzel(c, 2 * f, a, a + window);
        if (low + high < 0.05) {
            previous = -1;
            continue;
        }
        const double share = high / (low + high);
        if (previous >= 0 && (previous < 0.5) != (share < 0.5)) {
            // Between the two windows' centres, where the share passed a half.
            const double t = (double(a) - hop * (0.5 - share) / (previous - share) + window / 2.0);
            steps.push_back(t / c.rate);
        }
        previous = share;
    }
    // A click or a dropout makes two crossings close together; a step is alone for a second.
    std::vector<double> alone;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool near = (i > 0 && steps[i] - steps[i - 1] < 0.1) ||
                          (i + 1 < steps.size() && steps[i + 1] - steps[i] < 0.1);
        if (!near) alone.push_back(steps[i]);
    }
    return alone;
}

// How much later the steps of `b` come than those of `a` (the median over the steps of `a` in
// [from, to) that have a step of `b` within half a second), or NaN when none pairs up.
inline double stepOffset(const std::vector<double>& a, const std::vector<double>& b, double from,
                         double to) {
    std::vector<double> d;
    for (double t : a) {
        if (t < from || t >= to) continue;
        const auto near = std::min_element(b.begin(), b.end(), [t](double x, double y) {
            return std::abs(x - t) < std::abs(y - t);
        });
        if (near != b.end() && std::abs(*near - t) < 0.5) d.push_back(*near - t);
    }
    if (d.empty()) return std::nan("");
    std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
    return d[d.size() / 2];
}

// Decibels of an amplitude against a reference amplitude.
inline double decibels(double amplitude, double reference) {
    return 20 * std::log10(std::max(amplitude, 1e-9) / reference);
}
