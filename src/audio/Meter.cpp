/*
 * A repeating timer polls the recorder's levels, and each reading passes through the smoothing
 * rule before listeners are told of a change.
 */
#include "audio/Meter.h"

#include "audio/Recorder.h"

#include <algorithm>

Meter::Meter(QObject* parent) : QObject(parent) {
    m_timer.setInterval(intervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Meter::tick);
}

void Meter::start(std::shared_ptr<Recorder> recorder) {
    stop();
    micPeak = 0;
    systemPeak = 0;
    m_recorder = recorder;
    m_timer.start();
}

void Meter::stop() {
    m_timer.stop();
    m_recorder.reset();
    // Compared before the reset below, so stopping an already blank meter emits nothing.
    const bool differs = mic != 0 || system.has_value();
    mic = 0;
    system.reset();
    if (differs) emit changed();
}

void Meter::tick() {
    const std::shared_ptr<Recorder> recorder = m_recorder.lock();
    if (!recorder) return;
    sample(recorder->micLevel(), recorder->systemLevel());
}

void Meter::sample(float a, std::optional<float> b) {
    // A rise shows at once, a fall by a quarter per sample: after 0.8, silence gives 0.6, then
    // 0.45.
    const float newMic = std::max(a, mic * falloff);
    std::optional<float> newSystem;
    // Without a system level the display goes to none at once, with no decay.
    if (b) newSystem = std::max(*b, system.value_or(0.0f) * falloff);
    micPeak = std::max(micPeak, a);
    systemPeak = std::max(systemPeak, b.value_or(0.0f));
    if (newMic == mic && newSystem == system) return;
    mic = newMic;
    system = newSystem;
    emit changed();
}
