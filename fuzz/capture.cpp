// Capture files as the mixer reads them: a damaged or forged file gives a mix or an error.
#include "audio/Mixer.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("mic.caf"));
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    try {
        const Mixer::Result result =
            Mixer::mix({input}, dir.filePath(QStringLiteral("out.m4a")), false);
        for (const float peak : result.peaks)
            if (!std::isfinite(peak)) __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
