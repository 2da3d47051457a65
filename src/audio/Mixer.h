#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Mixes capture files into one AAC .m4a: microphone left and system audio right, or mono.
// Stateless; any thread.
namespace Mixer {

inline constexpr int targetRate = 48000;

struct Result {
    double seconds = 0;
    QList<float> peaks; // one per input, in input order
    bool stereo = false;
};

// Throws RecorderError("Nothing was recorded") when no input is usable, UserError when the
// output cannot be written.
Result mix(const QStringList& inputs, const QString& output, bool stereo);

} // namespace Mixer
