#pragma once

#include <QObject>
#include <QTimer>
#include <optional>

class Recorder;

// Smoothed display levels of a running recorder, sampled ten times a second. Main thread only.
class Meter final : public QObject {
    Q_OBJECT
public:
    float mic = 0;
    std::optional<float> system;
    float micPeak = 0;
    float systemPeak = 0;

    void start(Recorder* recorder) { Q_UNUSED(recorder); }
    void stop() {}

signals:
    void changed();
};
