#pragma once

#include "platform/AudioCapture.h"

#include <memory>
#include <pulse/pulseaudio.h>
#include <string>
#include <vector>

// AudioCapture over libpulse's asynchronous API: one connection, one record stream and one
// loop thread per capture, so two captures never wait on each other.
//
// Threading: the loop works like pa_threaded_mainloop (PaceLoop in the .cpp): the owner's calls
// take the loop lock and wait on the loop for replies; every libpulse callback, the capture
// callback included, runs on the loop thread with that lock held. stop() removes the stream
// under the lock, which is why no callback runs after it. The loop thread wakes at most about
// twenty times a second for captured data, however small the source's blocks.
//
// Following the default: the server is watched for changes of its defaults (and the stream for
// moves the server makes on its own, e.g. when a device is unplugged); the stream is then moved
// to the current default source, or to the monitor of the current default sink. A stream the
// server kills is replaced by a new one on the current default while the connection lives.
class PaceLoop;

class PulseCapture final : public AudioCapture {
public:
    explicit PulseCapture(Device device);
    ~PulseCapture() override;
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    DeviceInfo probe() override;
    void start(int channels, int rate, Callback callback) override;
    void stop() override;

private:
    class Locker;

    void connect();
    bool contextReady() const;
    [[noreturn]] void fail(int code) const;
    int errorCode() const;
    void await(pa_operation* op);

    // Loop lock held for all below.
    pa_stream* openStream();
    void closeStream();
    void follow();
    void moveTo(const char* device);
    void scheduleReopen(int delayMs);
    void reopen();
    void deliver(const float* samples, std::size_t frames); // null samples: silence
    void flush();

    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onMoved(pa_stream* stream, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                        void* self);
    static void onReopenTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                              void* self);

    const Device m_device;
    std::unique_ptr<PaceLoop> m_loop;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_reopenTimer = nullptr;
    pa_sample_spec m_spec{};
    pa_channel_map m_map{};
    std::string m_monitor; // the default sink's monitor as last probed (system capture)
    Callback m_callback;
    // Captured frames gathered into whole fragments; sized at start so the capture thread
    // never allocates.
    std::vector<float> m_pending;
    std::size_t m_pendingFrames = 0;
    std::size_t m_frameBytes = 0;
    bool m_running = false;
    bool m_subscribed = false;
};
