#pragma once

#include "platform/AudioCapture.h"
#include "platform/linux/RecordTiming.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <pulse/pulseaudio.h>
#include <string>
#include <vector>

class PulseContext;

// The microphone's AudioCapture over libpulse's asynchronous API: one connection
// (PulseContext), one record stream and one loop thread per capture, so it never waits on
// another capture. (What the computer plays is PulsePlaybackCapture's.)
//
// Threading: the owner's calls take the context's lock and wait, each at most
// PulseContext::timeout, for replies; every libpulse callback, the capture callback included,
// runs on the loop thread with that lock held. stop() removes the stream and the timers under
// the lock, which is why no callback runs after it. The loop thread is paced (it wakes at most
// about twenty times a second for captured data, however small the source's blocks).
//
// Following the default: the server is watched for changes of its defaults (and the stream for
// moves the server makes on its own, e.g. when a device is unplugged); the stream is then moved
// to the current default source. A stream the server kills is replaced by a new one on the
// current default while the connection lives.
//
// A monitor is never the microphone: when the microphone goes away and the server moves the
// stream to the computer's sound (its new default), what it delivers there is silence, and
// inputLost() turns true, until the stream is on a microphone again; what the monitor captured
// before the stream went back and is read only after the move is silence too (pipewire-pulse
// hands on a fragment of it). A capture started on a monitor (the user's own choice of default)
// records it.
//
// Placed by the clock: frame n of the track is the sound of origin + n / rate (setOrigin()),
// by the stream's latency (how long ago its oldest unread frame was captured). Audio comes
// after time the track has none of (a stream that began late, an overflow while the process
// stood still) with silence before it; the start of a new stream's audio that the track is
// already past (silence ran on to the clock in a gap) is dropped; and the small differences of
// a sound card's clock against the system's are taken up a few frames per read. After the
// process stood still, the backlog follows on as it comes until fresh timing places it
// (RecordTiming): what the server dropped meanwhile becomes silence then. So the
// microphone stays in step with the computer's sound (PlaybackBus runs on the same clock).
//
// Gaps: whenever no stream delivers while capture runs (the server went away, a killed stream
// is being replaced, or a new stream has not delivered yet), silence is delivered in step with
// the clock until audio arrives again, so the track keeps its length whatever happens. A lost
// server is connected to again about once a second (an attempt that hangs is dropped after
// PulseContext::timeout) until it answers or stop().
class PulseCapture final : public AudioCapture {
  public:
    PulseCapture() = default;
    ~PulseCapture() override;
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    DeviceInfo probe() override;
    void setOrigin(Clock::time_point origin) override { m_origin = origin; }
    void start(int channels, int rate, Callback callback) override;
    void stop() override;
    bool interrupted() const override { return m_interrupted.load(); }
    bool inputLost() const override { return m_inputLost.load(); }

  private:
    // Owner thread: the context, connected and ready; throws Error.
    void connect();
    [[noreturn]] void fail(int code) const;
    DeviceInfo probeLocked();

    // Loop lock held for all below.
    pa_stream* openStream();
    void closeStream();
    void follow();
    void moveTo(const char* device);
    void scheduleReopen(int delayMs);
    void reopen();
    void contextChanged(pa_context_state_t state);
    void beginGap();
    void endGap();
    void gapTick();
    void armGapTimer();
    void fillGap();
    std::int64_t frameAt(Clock::time_point t) const;
    std::int64_t framesIn(std::chrono::milliseconds span) const;
    // Where the stream's oldest unread frame belongs on the track; none before the stream's
    // first timing update.
    std::optional<std::int64_t> expectedFrame(pa_stream* stream) const;
    // Lines up the audio about to be delivered, whose first frame belongs at `expected`:
    // delivers silence first or drops a new stream's head, or delivers the head stretched or
    // squeezed a little (leaving the rest in samples and frames).
    void align(std::int64_t expected, const float*& samples, std::size_t& frames);
    void deliver(const float* samples, std::size_t frames); // null samples: silence
    // deliver(), for what the stream read: silence where m_silentUntil says so.
    void deliverRead(const float* samples, std::size_t frames);
    // Asks what the stream's device now is; until the answer it delivers silence.
    void checkDevice();
    void flush();

    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onMoved(pa_stream* stream, void* self);
    static void onReopenTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                              void* self);
    static void onGapTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                           void* self);

    std::unique_ptr<PulseContext> m_pulse;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_reopenTimer = nullptr;
    pa_time_event* m_gapTimer = nullptr;
    pa_sample_spec m_spec{};
    pa_channel_map m_map{};
    Callback m_callback;
    // Captured frames gathered into whole fragments; sized at start so the capture thread
    // never allocates.
    std::vector<float> m_pending;
    std::vector<float> m_stretched; // a read's head, caught up with the clock (align)
    std::size_t m_pendingFrames = 0;
    std::size_t m_frameBytes = 0;
    bool m_running = false;
    // The track's timeline: what frame 0 stands for (start() sets it unless setOrigin() did),
    // the frames delivered so far, and whether the current stream's audio has been placed.
    std::optional<Clock::time_point> m_origin;
    Clock::time_point m_start;
    std::int64_t m_placed = 0;
    // Frames before this one are silence whatever arrives for them (see onMoved).
    std::int64_t m_silentUntil = 0;
    bool m_anchored = false;
    RecordTiming m_timing;
    // A gap in delivery: silence runs on with the clock.
    bool m_inGap = false;
    // The connection was lost while capturing; reconnecting, last tried at m_lastAttempt.
    bool m_lostServer = false;
    Clock::time_point m_lastAttempt;
    std::atomic<bool> m_interrupted{false};
    // The device's kind: unknown before the first answer; checking while a moved or new
    // stream's answer is awaited (silence then); lost on a monitor though the capture began on
    // a microphone (silence too).
    enum class Device { unknown, checking, microphone, monitor, lost };
    Device m_device = Device::unknown;
    std::atomic<bool> m_inputLost{false};
};
