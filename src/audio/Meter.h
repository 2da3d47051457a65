#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

class Recorder;

// Smoothed display levels of a running recorder, sampled ten times a second, and the raw
// maxima since the last start(). Main thread only; changed() follows every change of mic or
// system. The meter holds the recorder weakly: once it is gone, samples do nothing.
class Meter final : public QObject {
    Q_OBJECT
  public:
    static constexpr int intervalMs = 100;
    static constexpr float falloff = 0.75f;

    explicit Meter(QObject* parent = nullptr);

    // Displayed levels; the snapshot mode sets them directly.
    float mic = 0;
    std::optional<float> system; // none when the recording has no system tap
    // Highest raw levels since the last start(); kept after stop().
    float micPeak = 0;
    float systemPeak = 0;

    void start(std::shared_ptr<Recorder> recorder);
    void stop();
    bool isSampling() const { return m_timer.isActive(); }

    // One sample step: reads the recorder's raw levels. The timer calls it; tests call it
    // directly instead of waiting.
    void tick();
    // The smoothing and peak rule for raw levels a (microphone) and b (system, none without
    // a tap).
    void sample(float a, std::optional<float> b);

  signals:
    void changed();

  private:
    QTimer m_timer;
    std::weak_ptr<Recorder> m_recorder;
};
