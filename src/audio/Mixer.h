#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Mixes capture files into one AAC .m4a: microphone left and system audio right, or mono.
// Every input is read with CaptureReader (to its real end) and converted to 48 kHz mono float
// (channels averaged, other rates resampled with libswresample); the inputs advance together one
// second at a time, so memory does not grow with the recording's length. The output is MPEG-4 audio
// at 48 kHz: 2 channels at 128 kbit/s when stereo, else 1 channel at 64 kbit/s. Stateless; any
// thread, several mixes at once.
namespace Mixer {

inline constexpr int targetRate = 48000;

struct Result {
    double seconds = 0;
    QList<float> peaks; // one per input, in input order
    bool stereo = false;
};

// Whether a capture file's header describes something a recording can be: 1 to 64 channels,
// 1 Hz to 768 kHz, at least one frame and at most a day of them. Anything else is damage, and
// is skipped before any buffer is sized by it.
inline bool plausible(long long frames, int channels, int rate) {
    return channels >= 1 && channels <= 64 && rate >= 1 && rate <= 768'000 && frames >= 1 &&
           frames <= 86'400LL * rate;
}

// Throws RecorderError("Nothing was recorded") when no input is usable, UserError when the
// output cannot be written.
Result mix(const QStringList& inputs, const QString& output, bool stereo);

} // namespace Mixer
