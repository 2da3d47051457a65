#include "audio/SystemAudioTap.h"

#include "common/Error.h"
#include "common/Text.h"

namespace {
constexpr int tapChannels = 2;

RecorderError captureFailed(int code) {
    const QString s = QString::number(code);
    return RecorderError(
        tx(QStringLiteral("没能开始录电脑声音（") + s + QStringLiteral("）"),
           QStringLiteral("Couldn't capture system audio (") + s + QStringLiteral(")")));
}
} // namespace

void SystemAudioTap::start(const QString& path, StreamFeed* feed) {
    try {
        const AudioCapture::DeviceInfo device = m_track.probe();
        if (!device.present)
            throw RecorderError(tx("找不到电脑的扬声器", "No audio output device found"));
        if (device.channels <= 0 || device.rate <= 0)
            throw RecorderError(
                tx("读不到电脑声音的格式", "Couldn't read the system audio format"));
        m_track.start(path, tapChannels, device.rate, feed);
    } catch (const AudioCapture::Error& e) {
        m_track.stop();
        throw captureFailed(e.code());
    } catch (...) {
        m_track.stop();
        throw;
    }
}
