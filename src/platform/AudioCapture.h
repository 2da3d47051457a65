#pragma once

#include "common/Error.h"
#include "common/Installed.h"
#include "platform/CaptureTarget.h"

#include <QString>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

// Live capture of a CaptureTarget as interleaved 32-bit float: the default input (microphone),
// or what the computer plays (every process's playback on every output device, each sound
// once; with a meeting app, that app's own playback delivered alongside).
//
// A microphone capture follows its device: when the user switches the default input while it
// runs, the stream is moved to the new default and delivery goes on in the format given to
// start(); the server converts. A computer capture follows playback wherever it plays.
// When the sound server goes away (it crashed, or the desktop restarted it), capture waits for
// it to come back, until stop(), and then goes on from the default device of that moment; the
// time without a server is delivered as silence in step with the clock, so the track's length
// stays that of the time it ran. interrupted() tells that it happened.
//
// Threading: probe(), start() and stop() are called from one thread at a time (the owner's);
// they block briefly on the sound server, each for a bounded time even when it hangs. The callback
// runs on the backend's own capture thread, one buffer at a time and in order, never concurrently
// with itself; it must not call back into the capture. After stop() returns no callback is running
// or will run.
class AudioCapture {
  public:
    // The device capture would use right now.
    struct DeviceInfo {
        bool present = false; // a default source / default sink exists
        bool monitor = false; // the default source is the monitor of a sink
        int channels = 0;
        int rate = 0;
    };

    // A failure of the sound server or of the stream: the message is the server's own
    // description (what the user is shown for the microphone), code its error code (what the
    // system-audio message quotes). A server that does not answer within the backend's bound
    // fails with its timeout error.
    class Error final : public UserError {
      public:
        Error(int code, QString text) : UserError(std::move(text)), m_code(code) {}
        int code() const noexcept { return m_code; }

      private:
        int m_code = 0;
    };

    // samples: frames × channels interleaved floats, valid only during the call. Must not
    // allocate or block for long: it runs on the capture thread.
    using Callback = std::function<void(const float* samples, std::size_t frames)>;
    // A computer capture with a meeting app: right after each buffer of the callback, the same
    // span of the app's own playback; matched tells whether any playback stream of the app was
    // being captured then. Same thread and rules as the callback.
    using AppCallback = std::function<void(const float* samples, std::size_t frames, bool matched)>;

    virtual ~AudioCapture() = default; // implementations stop first

    // Connects to the sound server on first use. Throws Error when it cannot be reached.
    virtual DeviceInfo probe() = 0;
    // Begins delivering captured audio converted to channels × rate. Throws Error.
    virtual void start(int channels, int rate, Callback callback) = 0;
    using Clock = std::chrono::steady_clock;
    // Before start(): the moment the first delivered frame stands for. The tracks of one
    // recording share it, so that what they heard at one moment sits at one place in each: a
    // capture places its audio by the clock from there (silence for time it has no audio of,
    // audio for time already delivered dropped). Without it, the moment start() is called.
    virtual void setOrigin(Clock::time_point) {}
    // Before start(): where the meeting app's own playback goes. Captures that cannot tell it
    // apart never call it (the recording then keeps all computer sound).
    virtual void setAppCallback(AppCallback) {}
    // Ends capture. Safe at any time, repeatedly, and after a failed start.
    virtual void stop() = 0;
    // Whether the sound server went away since start() (capture went on as above). Any thread.
    virtual bool interrupted() const { return false; }
    // Whether a microphone capture lost its microphone since start(), with no other microphone
    // to go to: the server offered the computer's sound (a monitor) in its place, which is never
    // recorded as the microphone; that time is silence until a microphone is back. Any thread.
    virtual bool inputLost() const { return false; }

    // A new capture from the installed factory (AudioCaptureFactory::shared()).
    static std::unique_ptr<AudioCapture> create(const CaptureTarget& target);
    // A new capture from the platform backend, whatever factory is installed.
    static std::unique_ptr<AudioCapture> createPlatform(const CaptureTarget& target);
};

// Where captures come from. Tests and benchmarks install their own to substitute or wrap
// captures; install it while no capture is being created. create() may be called from any
// thread that owns a recording.
class AudioCaptureFactory : public InstalledService<AudioCaptureFactory> {
  public:
    virtual ~AudioCaptureFactory() = default;
    virtual std::unique_ptr<AudioCapture> create(const CaptureTarget& target) {
        return AudioCapture::createPlatform(target);
    }
    static std::unique_ptr<AudioCaptureFactory> createDefault() {
        return std::make_unique<AudioCaptureFactory>();
    }
};
