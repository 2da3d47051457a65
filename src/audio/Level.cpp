/*
 * Turns one buffer into a meter value, keeping no state between calls.
 */
#include "audio/Level.h"

#include <cmath>

float Level::of(const float* samples, std::size_t frames, int channels) {
    if (!samples || frames == 0 || channels <= 0) return 0.0f;
    float sum = 0.0f;
    const std::size_t stride = std::size_t(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float s = samples[i * stride];
        sum += s * s;
    }
    const float meanSquare = sum / float(frames);
    if (!(meanSquare > 0.0f)) return 0.0f;
    // An RMS of 0.1 is -20 dB, so (-20 + 60) / 60 gives about 0.67.
    float level = (20.0f * std::log10(std::sqrt(meanSquare)) + 60.0f) / 60.0f;
    if (level > 1.0f) level = 1.0f;
    if (!(level >= 0.0f)) level = 0.0f;
    return level;
}
