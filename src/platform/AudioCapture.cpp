#include "platform/AudioCapture.h"

std::unique_ptr<AudioCapture> AudioCapture::create(Device device) {
    return AudioCaptureFactory::shared().create(device);
}
