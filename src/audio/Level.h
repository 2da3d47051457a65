#pragma once

#include <cstddef>

namespace Level {
// RMS of the first channel of interleaved float samples, mapped linearly from -60 dBFS (0)
// to 0 dBFS (1). Allocation-free: called on capture threads.
float of(const float* samples, std::size_t frames, int channels);
} // namespace Level
