// A stand-in for a meeting client or a music player, for the capture tests: plays a sine into a
// sink over its own connection, and on request recreates its stream every few seconds, moves it
// to another sink once, and records the default input on a second connection with another
// name (as a browser does: "Chromium input" and "Chromium" are one process). Prints "ready"
// once it plays (and records), then runs until SIGTERM or --seconds.
//
//   tavelko-playclient --sink S --freq F [--amp A] [--name N] [--recreate SEC]
//                      [--move SEC:SINK] [--mic NAME] [--seconds SEC]
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Set from the SIGTERM and SIGINT handlers and polled by the loop in main, so the handlers touch
// no PulseAudio object and the teardown runs on the main thread.
std::atomic<bool> quit{false};
constexpr int rate = 48000;

// Shared by the main thread and the mainloop's thread, where onWrite runs. step and amp are set
// before that thread starts; after that, main touches the rest only with the loop's lock held.
struct Player {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Radians per sample: 440 Hz at 48000 samples a second gives about 0.0576, so one period takes
    // about 109 samples.
    double step = 0;
    // Kept here and not with the stream, so a recreated stream goes on from the current phase
    // instead of starting at zero.
    double phase = 0;
    float amp = 0.5f;
};

// Wakes the waits in connect and play, which then read the state again. The 0 means the loop's
// thread does not stop until the waiter has taken note.
void signalLoop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

// Call with the loop's lock held: the wait gives it up while sleeping, so the state callback can
// run, and has it again on return. Null means the connection was refused or failed.
pa_context* connect(pa_threaded_mainloop* loop, const char* name) {
    pa_context* c = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
    pa_context_set_state_callback(
        c, [](pa_context*, void* l) { signalLoop(static_cast<pa_threaded_mainloop*>(l)); }, loop);
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    // A failed or terminated context is no longer good, which ends the loop; testing for READY
    // alone would wait forever on a refused connection.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) &&
           pa_context_get_state(c) != PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(loop);
    return pa_context_get_state(c) == PA_CONTEXT_READY ? c : nullptr;
}

void onWrite(pa_stream* s, size_t bytes, void* data) {
    auto* p = static_cast<Player*>(data);
    while (bytes >= sizeof(float)) {
        void* buffer = nullptr;
        // Goes in as the bytes wanted and comes back as the bytes granted, which can be fewer; the
        // outer loop asks again for the rest. With 11520 wanted and 4096 granted, 1024 samples are
        // written and 7424 bytes remain.
        size_t size = bytes;
        if (pa_stream_begin_write(s, &buffer, &size) < 0 || !buffer) return;
        auto* out = static_cast<float*>(buffer);
        const size_t frames = size / sizeof(float);
        for (size_t i = 0; i < frames; ++i) {
            out[i] = p->amp * float(std::sin(p->phase));
            p->phase += p->step;
            // Taking off a whole period leaves the sine unchanged and keeps the phase small, so it
            // loses no precision in a long run. One subtraction is enough while the frequency is
            // below the sample rate.
            if (p->phase > 2 * M_PI) p->phase -= 2 * M_PI;
        }
        pa_stream_write(s, buffer, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= frames * sizeof(float);
    }
}

// Needs the loop's lock, like connect. A null sink leaves the choice to the server. The stream is
// returned only once it is ready, so its index can be used for a move.
pa_stream* play(Player& p, const char* sink) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
    pa_stream* s = pa_stream_new(p.context, "tone", &spec, nullptr);
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* l) { signalLoop(static_cast<pa_threaded_mainloop*>(l)); }, p.loop);
    pa_stream_set_write_callback(s, &onWrite, &p);
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = uint32_t(-1);
    // 60 ms of mono float at 48000 Hz is 2880 samples, or 11520 bytes. The fields set to -1 are
    // left to the server.
    attr.tlength = uint32_t(pa_usec_to_bytes(60 * PA_USEC_PER_MSEC, &spec));
    if (pa_stream_connect_playback(s, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
        return nullptr;
    while (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && pa_stream_get_state(s) != PA_STREAM_READY)
        pa_threaded_mainloop_wait(p.loop);
    return pa_stream_get_state(s) == PA_STREAM_READY ? s : nullptr;
}

// Needs the loop's lock; null is accepted. The callbacks go first, so that disconnecting calls
// neither of them for a stream being given up.
void close(pa_stream* s) {
    if (!s) return;
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
}

} // namespace

int main(int argc, char** argv) {
    std::string sink, name = "Meeting", mic, moveTo;
    double freq = 440, recreate = 0, moveAt = -1, seconds = 3600;
    float amp = 0.5f;
    // Arguments are read in pairs: a last key without a value is dropped, and an unknown key is
    // skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--sink")
            sink = v;
        else if (k == "--freq")
            freq = std::atof(v.c_str());
        else if (k == "--amp")
            amp = float(std::atof(v.c_str()));
        else if (k == "--name")
            name = v;
        else if (k == "--recreate")
            recreate = std::atof(v.c_str());
        else if (k == "--mic")
            mic = v;
        else if (k == "--seconds")
            seconds = std::atof(v.c_str());
        else if (k == "--move") {
            // "4:other" gives 4 seconds and the sink "other". Without a colon the whole value is
            // the time and the sink name stays empty.
            const auto colon = v.find(':');
            moveAt = std::atof(v.substr(0, colon).c_str());
            moveTo = colon == std::string::npos ? "" : v.substr(colon + 1);
        }
    }
    std::signal(SIGTERM, [](int) { quit = true; });
    std::signal(SIGINT, [](int) { quit = true; });

    Player p;
    p.step = 2 * M_PI * freq / rate;
    p.amp = amp;
    p.loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(p.loop);
    pa_threaded_mainloop_lock(p.loop);
    p.context = connect(p.loop, name.c_str());
    pa_context* micContext = nullptr;
    pa_stream* micStream = nullptr;
    if (p.context) p.stream = play(p, sink.empty() ? nullptr : sink.c_str());
    if (p.stream && !mic.empty()) {
        micContext = connect(p.loop, mic.c_str());
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
        if (micContext) micStream = pa_stream_new(micContext, "voice", &spec, nullptr);
        if (micStream) {
            pa_stream_set_read_callback(
                micStream,
                [](pa_stream* s, size_t, void*) {
                    // The samples are thrown away. A null pointer with a size above zero is a hole
                    // and must be dropped too; a size of zero means the buffer is empty, and there
                    // is nothing to drop.
                    const void* d = nullptr;
                    size_t n = 0;
                    while (pa_stream_peek(s, &d, &n) >= 0 && n > 0)
                        pa_stream_drop(s);
                },
                nullptr);
            pa_stream_connect_record(micStream, nullptr, nullptr, PA_STREAM_NOFLAGS);
        }
    }
    const bool ok = p.stream && (mic.empty() || micStream);
    pa_threaded_mainloop_unlock(p.loop);
    if (!ok) {
        std::fprintf(stderr, "playclient: could not play\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const auto begin = std::chrono::steady_clock::now();
    auto lastRecreate = begin;
    bool moved = false;
    while (!quit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = std::chrono::steady_clock::now();
        const double t = std::chrono::duration<double>(now - begin).count();
        if (t >= seconds) break;
        pa_threaded_mainloop_lock(p.loop);
        if (recreate > 0 && std::chrono::duration<double>(now - lastRecreate).count() >= recreate) {
            lastRecreate = now;
            // As a client that reopens its output: the new stream first, then the old one goes.
            pa_stream* old = p.stream;
            // play gives up the lock while it waits, so the old stream keeps sounding until the
            // new one is ready. After a move the new stream opens on the sink moved to.
            p.stream = play(p, moved ? moveTo.c_str() : (sink.empty() ? nullptr : sink.c_str()));
            close(old);
        }
        // Marked as moved before the request, so it is made once whatever its outcome. Without a
        // stream it waits for a recreation to bring one.
        if (!moved && moveAt >= 0 && t >= moveAt && p.stream) {
            moved = true;
            if (pa_operation* op = pa_context_move_sink_input_by_name(
                    p.context, pa_stream_get_index(p.stream), moveTo.c_str(), nullptr, nullptr))
                pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(p.loop);
    }
    // Streams go before the contexts they belong to. The lock must be released before the stop,
    // which waits for the loop's thread to end.
    pa_threaded_mainloop_lock(p.loop);
    close(p.stream);
    close(micStream);
    for (pa_context* c : {p.context, micContext}) {
        if (!c) continue;
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
    pa_threaded_mainloop_unlock(p.loop);
    pa_threaded_mainloop_stop(p.loop);
    pa_threaded_mainloop_free(p.loop);
    return 0;
}
