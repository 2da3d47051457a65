/*
 * Plays a sine through PulseAudio's threaded main loop. The constructor connects a context and
 * then a stream, blocking until each is ready or has failed; from then on the loop's thread calls
 * onWrite() whenever the server wants more data. Calls on the context and stream are made under
 * the loop's lock, and the destructor takes down whatever was set up.
 */
#include "Tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <pulse/pulseaudio.h>

// The phase step per frame in radians: 1000 Hz gives 2π · 1000 / 48000, about 0.131, or 48 frames
// a period.
Tone::Tone(const QString& sink, double frequency, float amplitude)
    : m_step(2 * std::numbers::pi * frequency / rate), m_amplitude(amplitude) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) return;
    pa_threaded_mainloop_lock(m_loop);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "tavelko-test-tone");
    pa_context_set_state_callback(
        m_context,
        [](pa_context*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        m_loop);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // Waiting releases the lock so that the loop's thread can run the callback. Each state
        // change wakes it, hence the loop; a failed connection is no longer "good" and ends it.
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) &&
               pa_context_get_state(m_context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(m_loop);
    }
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, uint32_t(rate), 1};
        m_stream = pa_stream_new(m_context, "test tone", &spec, nullptr);
        pa_stream_set_state_callback(
            m_stream,
            [](pa_stream*, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            m_loop);
        pa_stream_set_write_callback(m_stream, &Tone::onWrite, this);
        // A short buffer: the tone starts and stops within a tenth of a second.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        // 100 ms of mono float is 4800 frames, 19200 bytes. The fields set to -1 are left to the
        // server.
        attr.tlength = uint32_t(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const QByteArray name = sink.toUtf8();
        if (pa_stream_connect_playback(m_stream, name.constData(), &attr, PA_STREAM_ADJUST_LATENCY,
                                       nullptr, nullptr) >= 0) {
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) &&
                   pa_stream_get_state(m_stream) != PA_STREAM_READY)
                pa_threaded_mainloop_wait(m_loop);
            m_playing = pa_stream_get_state(m_stream) == PA_STREAM_READY;
        }
    }
    pa_threaded_mainloop_unlock(m_loop);
}

Tone::~Tone() {
    if (!m_loop) return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream) {
        // Callbacks go first, as onWrite() holds a bare pointer to this object.
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    // Must come before the stop, which joins the loop's thread and would deadlock with the lock
    // held.
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void Tone::onWrite(pa_stream* stream, size_t bytes, void* data) {
    auto* self = static_cast<Tone*>(data);
    while (bytes >= sizeof(float)) {
        void* buffer = nullptr;
        // The server may offer a smaller buffer than asked for, so the outer loop goes on until
        // the request is met.
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) return;
        const size_t frames = size / sizeof(float);
        auto* out = static_cast<float*>(buffer);
        for (size_t i = 0; i < frames; ++i) {
            out[i] = self->m_amplitude * float(std::sin(self->m_phase));
            // The phase carries over between calls, so buffers join without a click; wrapping it
            // keeps the sine precise in long runs.
            self->m_phase = std::fmod(self->m_phase + self->m_step, 2 * std::numbers::pi);
        }
        pa_stream_write(stream, buffer, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        self->m_frames += static_cast<long long>(frames);
        bytes -= std::min(bytes, frames * sizeof(float));
        // A buffer too small for one float would leave bytes unchanged and the loop endless.
        if (frames == 0) return;
    }
}
