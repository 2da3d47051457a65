#include "platform/AudioCapture.h"

namespace {
AudioCapture::Factory& installed() {
    static AudioCapture::Factory factory;
    return factory;
}
} // namespace

std::unique_ptr<AudioCapture> AudioCapture::create(Device device) {
    if (const Factory& factory = installed())
        return factory(device);
    return createPlatformDefault(device);
}

void AudioCapture::setFactory(Factory factory) {
    installed() = std::move(factory);
}
