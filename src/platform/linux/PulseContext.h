#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <pulse/pulseaudio.h>

class PulseLoop;

// One connection to the sound server (PulseAudio, or PipeWire through pipewire-pulse) on a
// libpulse main loop with a thread of its own. Detection, each capture and the test-tone player
// hold one each, so none waits on another; all connect the same way (below).
//
// How every connection is made: application name "Tavelko", application id "app.tavelko" (the
// server and the desktop's volume controls group our streams under it), and
// PA_CONTEXT_NOAUTOSPAWN. With NOFLAGS libpulse would start a PulseAudio daemon of its own when
// none answers: on a PipeWire desktop that daemon fights pipewire-pulse for the devices, and
// where the user's server is merely restarting it would take its place. The application only
// ever uses the server the desktop runs; when there is none it reports the failure (and a
// capture waits for the server to come back).
//
// Threading: used like pa_threaded_mainloop. The owner's thread takes the lock (Lock) around
// every call below except the constructor and destructor. libpulse's callbacks, and the state
// and event handlers set here, run on the loop thread with the lock held; they must not take
// it, and wake the owner's waits with signal(). Every wait of the owner ends at a deadline, so
// a hung or absent server costs it at most that long.
class PulseContext final {
  public:
    using Clock = std::chrono::steady_clock;
    using Deadline = Clock::time_point;

    // How long one wait for the server (a connect, a request, a stream becoming ready) may last.
    static constexpr std::chrono::milliseconds timeout{3000};
    static Deadline deadlineIn(std::chrono::milliseconds d = timeout) { return Clock::now() + d; }

    struct Options {
        // A libpulse server string; empty for the user's default server ($PULSE_SERVER, ...).
        QByteArray server;
        // When above zero, the loop thread sleeps this long between rounds when nothing else
        // wants it (a capture: a source delivering blocks of a few milliseconds would otherwise
        // wake it hundreds of times a second). Requests of the owner cut the pause short.
        std::chrono::milliseconds pace{0};
        const char* threadName = "tavelko-pulse";
    };

    PulseContext();
    explicit PulseContext(Options options);
    // Disconnects and ends the loop thread; no handler or callback runs after it returns.
    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    class Lock final {
      public:
        explicit Lock(PulseContext& c);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        PulseContext& m_c;
    };

    // False when the loop could not be created; every call then fails with PA_ERR_INTERNAL.
    bool valid() const;

    // Lock held for everything below.

    // The current connection (null before the first connect or after disconnect()).
    pa_context* context() const { return m_context; }
    pa_mainloop_api* api() const;
    bool ready() const;
    // A connection is being made and has neither succeeded nor failed yet.
    bool connecting() const;
    // Counts connections made: a new value means a new connection (every earlier request,
    // subscription and stream is gone).
    std::uint64_t generation() const { return m_generation; }
    // The error code of the last failure; never 0.
    int error() const;

    // Owner thread. Makes sure a connection is ready: connects anew when there is none or the
    // last one failed, then waits until it is ready, fails or the deadline passes. Returns 0, or
    // the error code (PA_ERR_TIMEOUT at the deadline, after which the attempt is dropped).
    int connect(Deadline deadline);
    // Any thread, the loop's included. Drops any connection and starts a new one without
    // waiting; the state handler follows it. False when it failed at once (see error()).
    bool connectAsync();
    // Drops the connection; no callback of it follows.
    void disconnect();

    // Owner thread. Waits until op (a request on context()) completes, the connection fails or
    // the deadline passes, then releases op (cancelled if still running). Its reply callback
    // must call signal(). Returns 0 or the error code; a null op returns error().
    int await(pa_operation* op, Deadline deadline);
    // Owner thread: connect(), then await() the request issue(context()) makes. The request
    // runs on the context's loop; its reply callback runs there and must call signal().
    template <typename Issue> int run(Issue&& issue, Deadline deadline) {
        if (const int e = connect(deadline)) return e;
        return await(issue(m_context), deadline);
    }
    // Owner thread: waits for signal() or the deadline; false at the deadline.
    bool wait(Deadline deadline);
    // Wakes the owner's waits.
    void signal();

    // Called on the loop thread for every state change of every connection, after the owner's
    // waits were woken. Set while nothing is connected or with the lock held.
    std::function<void(pa_context_state_t)> onState;
    // Called on the loop thread for each event of the subscription (pa_context_subscribe).
    std::function<void(pa_subscription_event_type_t, std::uint32_t index)> onEvent;

  private:
    static void stateChanged(pa_context* context, void* self);
    static void eventArrived(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);

    const Options m_options;
    std::unique_ptr<PulseLoop> m_loop;
    pa_context* m_context = nullptr;
    std::uint64_t m_generation = 0;
    int m_lastError = PA_ERR_CONNECTIONREFUSED;
};
