/*
 * Delegates to the installed factory, whose default create() leads to createPlatform().
 */
#include "platform/AudioCapture.h"

std::unique_ptr<AudioCapture> AudioCapture::create(const CaptureTarget& target) {
    return AudioCaptureFactory::shared().create(target);
}
