#pragma once

#include <QString>

// What libavformat makes of an uploaded file. Any thread.
struct Probe {
    double seconds = -1; // -1 when the container gives no duration
    int channels = 0;
    QString error; // non-empty when the file is not readable audio
};

Probe probeAudio(const QString& path);
