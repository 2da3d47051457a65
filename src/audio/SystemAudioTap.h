#pragma once

#include <atomic>

// Captures the computer's own audio output into "system.caf".
class SystemAudioTap final {
public:
    float level() const { return m_level.load(std::memory_order_relaxed); }
    void stop() {}

private:
    std::atomic<float> m_level{0.0f};
};
