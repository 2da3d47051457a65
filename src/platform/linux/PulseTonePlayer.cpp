/*
 * Plays a test sound over a PulseAudio connection opened for that sound alone. play() queues it on
 * the pool, whose thread runs playNow(); that blocks on a threaded mainloop while a Session on its
 * stack goes through connect(), openStream() and playAndDrain(). The waits share one timer, which
 * sets timedOut and signals, and each wait loop tests that flag beside the state it is after.
 * Session's destructor takes everything down, whichever step ended the attempt.
 */
#include "platform/linux/PulseTonePlayer.h"

#include <pulse/pulseaudio.h>

namespace {

// One connection to the server for one sound. Every member is touched with the mainloop
// locked; the callbacks run on the mainloop's thread and only record states and signal.
struct Session final {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* deadline = nullptr;
    bool timedOut = false;
    bool drained = false;

    // Takes the lock itself and stops the loop unlocked: stopping joins the loop's thread, which
    // needs the lock to finish. The state callbacks go first, as disconnecting changes the state
    // and would call them again.
    ~Session() {
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (deadline) pa_threaded_mainloop_get_api(loop)->time_free(deadline);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // The 0 lets the loop's thread carry on without waiting for the woken thread to accept the
    // signal.
    static void signal(void* self) {
        pa_threaded_mainloop_signal(static_cast<Session*>(self)->loop, 0);
    }

    // Sets the deadline to d from now; the waits below end when it passes. Locked.
    void armDeadline(std::chrono::milliseconds d) {
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(d.count()) * PA_USEC_PER_MSEC);
        // openStream() tests READY before timedOut, so it can succeed with the flag already set;
        // left set, it would end the drain's wait at once.
        timedOut = false;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        if (deadline) {
            api->time_restart(deadline, &tv);
            return;
        }
        deadline = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
                auto* self = static_cast<Session*>(data);
                self->timedOut = true;
                pa_threaded_mainloop_signal(self->loop, 0);
            },
            this);
    }

    // Locked; returns with the mainloop still locked.
    bool connect() {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tavelko");
        if (!context) return false;
        pa_context_set_state_callback(
            context, [](pa_context*, void* self) { signal(self); }, this);
        // Without autospawn a missing server is a failure here, not a reason to start one for a
        // test sound.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        // The state is tested before each wait, since a signal sent while nobody waits is lost.
        // The lock is held from the test to the wait, which releases it, so no callback can slip
        // in between.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state) || timedOut) return false;
            pa_threaded_mainloop_wait(loop);
        }
    }

    bool openStream() {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, uint32_t(TonePlayer::rate), 1};
        stream = pa_stream_new(context, "Tavelko test sound", &spec, nullptr);
        if (!stream) return false;
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* self) { signal(self); }, this);
        // The default sink: the normal output, whatever device the user listens on.
        if (pa_stream_connect_playback(stream, nullptr, nullptr, pa_stream_flags_t(0), nullptr,
                                       nullptr) < 0)
            return false;
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(state) || timedOut) return false;
            pa_threaded_mainloop_wait(loop);
        }
    }

    bool playAndDrain(const std::vector<float>& samples) {
        // The whole sound at once: well under the server's default buffer limit.
        if (pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0)
            return false;
        pa_operation* op = pa_stream_drain(
            stream,
            [](pa_stream*, int, void* data) {
                auto* self = static_cast<Session*>(data);
                self->drained = true;
                pa_threaded_mainloop_signal(self->loop, 0);
            },
            this);
        if (!op) return false;
        // A stream that fails may never report its drain, so its state ends the wait as well as
        // the flag and the deadline.
        while (!drained && !timedOut && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_threaded_mainloop_wait(loop);
        // A drain still pending after the deadline must not call back into a freed session.
        if (!drained) pa_operation_cancel(op);
        pa_operation_unref(op);
        return drained;
    }
};

} // namespace

PulseTonePlayer::PulseTonePlayer() {
    m_pool.setMaxThreadCount(1);
    // An idle pool thread ends after ten seconds; the next sound starts a new one.
    m_pool.setExpiryTimeout(10000);
}

PulseTonePlayer::~PulseTonePlayer() {
    // Sounds still queued are dropped; the one playing is waited for, which its deadlines keep
    // short.
    m_pool.clear();
    m_pool.waitForDone();
}

void PulseTonePlayer::play(Sound sound) {
    m_pool.start([sound] { playNow(sound); });
}

bool PulseTonePlayer::playNow(Sound sound) {
    const std::vector<float> samples = TonePlayer::samples(sound);
    Session session;
    session.loop = pa_threaded_mainloop_new();
    if (!session.loop) return false;
    if (pa_threaded_mainloop_start(session.loop) < 0) {
        pa_threaded_mainloop_free(session.loop);
        // With loop null the destructor returns at once instead of freeing the loop a second time.
        session.loop = nullptr;
        return false;
    }
    pa_threaded_mainloop_lock(session.loop);
    session.armDeadline(connectDeadline);
    bool played = session.connect() && session.openStream();
    if (played) {
        // Samples numbering half of rate give 500 ms, so the playback deadline becomes 500 + 2000
        // = 2500 ms from now.
        const auto length =
            std::chrono::milliseconds(qint64(samples.size()) * 1000 / TonePlayer::rate);
        session.armDeadline(length + connectDeadline);
        played = session.playAndDrain(samples);
    }
    // Released before the return, because the session's destructor locks and then stops the loop.
    pa_threaded_mainloop_unlock(session.loop);
    return played;
}

std::unique_ptr<TonePlayer> TonePlayer::createDefault() {
    return std::make_unique<PulseTonePlayer>();
}
