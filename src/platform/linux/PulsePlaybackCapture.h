#pragma once

#include "platform/AudioCapture.h"
#include "platform/linux/PulseClients.h"

#include <QHash>
#include <QSet>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <pulse/pulseaudio.h>
#include <string>
#include <thread>
#include <vector>

class PulseContext;
class PlaybackBus;

// What the computer plays, over libpulse: every client's playback stream (sink-input) on every
// output device, each captured on its own (pa_stream_set_monitor_stream) and mixed into one
// track in step with the clock (PlaybackBus).
//
// Why one capture per playback stream rather than the monitor of each output device:
//   - each sound is counted once: a sink that re-plays another (a combined sink, a loopback)
//     carries server module streams, which have no client and are not captured, where its
//     monitor would hold the same sound a second time;
//   - the meeting app's own sound can be told apart (its streams are the ones whose client
//     process is the app's), so one mechanism serves both "all" and "only the meeting app";
//   - idle devices stay suspended; a stream is followed from whichever device it plays on.
// Playback into an output whose monitor feeds the microphone (a virtual microphone; the
// recording's microphone track holds it already) is left out for the same reason.
//
// Each output that carries a followed stream is also captured whole (its monitor) as a bridge
// (PlaybackBus): it stands in wherever none of that output's followed streams has audio, which
// covers what a new capture of a stream misses: PulseAudio delivers nothing for a second or two
// to a new capture of a stream that was already playing, and a stream's first fragment and
// the reopening after a move are lost on both servers.
//
// What the servers do, and what is done about it:
//   - PulseAudio ends a monitor stream when its playback stream ends or moves to another
//     device: a new one is opened at once naming no device (the server then puts it on the
//     stream's output), which fails if the stream has ended;
//   - pipewire-pulse delivers a new capture's first audio only once the session manager has
//     linked it, 30-150 ms after it is opened: the output's bridge covers that where it can;
//   - pipewire-pulse relinks a monitor stream whose target ends to the default input (the
//     microphone!) unless it was opened with PA_STREAM_DONT_MOVE, which every capture here is;
//   - several record streams on one connection of pipewire-pulse stall for seconds at times, so
//     every followed stream has a connection (and loop thread) of its own; connections are kept
//     for the next stream, and one spare is kept ready, so a new stream is caught at once;
//   - the server ends a capture a few milliseconds after its playback stream is gone, having
//     delivered the rest: a capture is closed only then (or after a grace period);
//   - a new stream's first fragment is never delivered, so fragments are small (10 ms on
//     PulseAudio; PipeWire's usual quantum, 21 ms, there: see fragmentFrames).
// A stream's own volume and mute apply to its capture; the device's volume does not.
//
// With a meeting app (CaptureTarget::app), streams whose client is one of the app's processes
// (AppProcess::matches: host pid and binary, or the portal id) are also mixed into the app's
// own track, delivered through the AppCallback.
//
// Threading: probe(), start() and stop() are the owner's and block at most PulseContext::timeout
// each. A control connection with its own loop thread watches the server's streams, clients and
// devices and hands streams to the per-stream captures (their loop threads write into the
// bus); a mixing thread of this object delivers the callbacks, paced, a quarter second behind
// the clock. The control thread takes a capture's lock to hand it a stream; a capture never
// takes the control's. When the server goes away, the track goes on as silence and the control
// connection tries again about once a second.
class PulsePlaybackCapture final : public AudioCapture {
  public:
    explicit PulsePlaybackCapture(CaptureTarget target);
    ~PulsePlaybackCapture() override;
    PulsePlaybackCapture(const PulsePlaybackCapture&) = delete;
    PulsePlaybackCapture& operator=(const PulsePlaybackCapture&) = delete;

    DeviceInfo probe() override;
    void setOrigin(Clock::time_point origin) override { m_origin = origin; }
    void start(int channels, int rate, Callback callback) override;
    void setAppCallback(AppCallback callback) override { m_appCallback = std::move(callback); }
    void stop() override;
    bool interrupted() const override { return m_interrupted.load(); }

    class Follower; // one followed playback stream's capture (in the .cpp)

    // The control connection's copy of the server (its lock held).
    struct Input {
        std::uint32_t client = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        PulseClients::Client facts; // from the stream's own properties
    };
    struct Source {
        std::string name;
        std::uint32_t monitorOf = PA_INVALID_INDEX;
        std::string master;    // device.master_device (PulseAudio's virtual sources)
        std::string linkGroup; // node.link-group (PipeWire's virtual sources)
    };
    struct Output {
        std::uint32_t source = PA_INVALID_INDEX;
        std::uint32_t client = PA_INVALID_INDEX;
        std::string linkGroup;
    };

  private:
    friend struct PlaybackAccess;

    void connect();
    [[noreturn]] void fail(int code) const;

    // Control lock held for all below.
    void subscribe();
    void refresh(bool devices);
    void reconcile();
    QSet<std::uint32_t> micFeedSinks() const;
    AppProcess identity(const Input& input, const QSet<qint32>& serverPids) const;
    Follower* spare();
    void contextChanged(pa_context_state_t state);
    void armRetry();

    void mixLoop();

    const CaptureTarget m_target;
    std::unique_ptr<PulseContext> m_control;
    std::unique_ptr<PlaybackBus> m_bus;
    Callback m_callback;
    AppCallback m_appCallback;
    pa_sample_spec m_spec{};

    // Control lock held.
    QHash<std::uint32_t, Input> m_inputs;
    QHash<std::uint32_t, PulseClients::Client> m_clients;
    QHash<std::uint32_t, Source> m_sources;
    QHash<std::uint32_t, Output> m_outputs;
    QHash<std::uint32_t, std::uint32_t> m_sinkMonitors; // sink → its monitor source
    std::string m_defaultSource;
    bool m_pipewire = false;     // pipewire-pulse, not PulseAudio
    int m_pending = 0;           // list requests of a refresh still running
    bool m_again = false;        // an event came during a refresh
    bool m_againDevices = false; // ... one that asks for the devices too
    bool m_refreshed = false;
    std::vector<std::unique_ptr<Follower>> m_followers;
    QHash<std::uint32_t, Follower*> m_followed; // input → its capture
    QHash<std::uint32_t, Follower*> m_bridges;  // sink → the capture of its monitor
    bool m_running = false;
    bool m_lost = false;
    pa_time_event* m_retry = nullptr;

    std::thread m_mixer;
    std::mutex m_mixMutex;
    std::condition_variable m_mixWake;
    bool m_mixQuit = false; // guarded by m_mixMutex
    std::atomic<bool> m_interrupted{false};
    std::optional<Clock::time_point> m_origin; // the track's frame 0; start() when unset
};
