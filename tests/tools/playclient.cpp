// A stand-in for a meeting client or a music player, for the capture tests: plays a sine into a
// sink over its own connection, and on request recreates its stream every few seconds, moves it
// to another sink once, and records the default input on a second connection with another
// name (as a browser does: "Chromium input" and "Chromium" are one process). With --steps the
// tone is F in even seconds and 2F in odd ones (counted in frames played); --also plays the same
// samples into a second sink, both streams started in one step, so two tracks can be lined up.
// Prints "ready" once it plays (and records), then runs until SIGTERM or --seconds.
//
//   tavelko-playclient --sink S --freq F [--amp A] [--name N] [--recreate SEC]
//                      [--move SEC:SINK] [--mic NAME] [--seconds SEC] [--steps 1] [--also SINK]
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

struct Player;

// One stream's place in the tone; each stream of a player has its own, so both play the same.
struct Voice {
    Player* player = nullptr;
    double phase = 0;
    long long frames = 0;
};

struct Player {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    double freq = 440;
    bool steps = false;
    float amp = 0.5f;
    Voice voice{this};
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
    auto* v = static_cast<Voice*>(data);
    const Player* p = v->player;
    while (bytes >= sizeof(float)) {
        void* buffer = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(s, &buffer, &size) < 0 || !buffer) return;
        auto* out = static_cast<float*>(buffer);
        const size_t frames = size / sizeof(float);
        for (size_t i = 0; i < frames; ++i, ++v->frames) {
            const bool odd = p->steps && (v->frames / rate) % 2 == 1;
            out[i] = p->amp * float(std::sin(v->phase));
            v->phase += 2 * M_PI * p->freq * (odd ? 2 : 1) / rate;
            if (v->phase > 2 * M_PI) v->phase -= 2 * M_PI;
        }
        pa_stream_write(s, buffer, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= frames * sizeof(float);
    }
}

pa_stream* play(Player& p, const char* sink, Voice* voice = nullptr, bool corked = false) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
    pa_stream* s = pa_stream_new(p.context, "tone", &spec, nullptr);
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* l) { signalLoop(static_cast<pa_threaded_mainloop*>(l)); }, p.loop);
    pa_stream_set_write_callback(s, &onWrite, voice ? voice : &p.voice);
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(60 * PA_USEC_PER_MSEC, &spec));
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE |
                                         (corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_playback(s, sink, &attr, flags, nullptr, nullptr) < 0) return nullptr;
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
    std::string sink, name = "Meeting", mic, moveTo, also;
    bool steps = false;
    double freq = 440, recreate = 0, moveAt = -1, seconds = 3600;
    float amp = 0.5f;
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
        else if (k == "--steps")
            steps = v != "0";
        else if (k == "--also")
            also = v;
        else if (k == "--move") {
            const auto colon = v.find(':');
            moveAt = std::atof(v.substr(0, colon).c_str());
            moveTo = colon == std::string::npos ? "" : v.substr(colon + 1);
        }
    }
    std::signal(SIGTERM, [](int) { quit = true; });
    std::signal(SIGINT, [](int) { quit = true; });

    Player p;
    p.freq = freq;
    p.steps = steps;
    p.amp = amp;
    p.loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(p.loop);
    pa_threaded_mainloop_lock(p.loop);
    p.context = connect(p.loop, name.c_str());
    pa_context* micContext = nullptr;
    pa_stream* micStream = nullptr;
    Voice second{&p};
    pa_stream* alsoStream = nullptr;
    if (p.context)
        p.stream = play(p, sink.empty() ? nullptr : sink.c_str(), nullptr, !also.empty());
    if (p.stream && !also.empty()) {
        alsoStream = play(p, also.c_str(), &second, true);
        for (pa_stream* s : {p.stream, alsoStream}) {
            if (!s) continue;
            if (pa_operation* op = pa_stream_cork(s, 0, nullptr, nullptr)) pa_operation_unref(op);
        }
    }
    if (p.stream && !mic.empty()) {
        micContext = connect(p.loop, mic.c_str());
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
        if (micContext) micStream = pa_stream_new(micContext, "voice", &spec, nullptr);
        if (micStream) {
            pa_stream_set_read_callback(
                micStream,
                [](pa_stream* s, size_t, void*) {
                    const void* d = nullptr;
                    size_t n = 0;
                    while (pa_stream_peek(s, &d, &n) >= 0 && n > 0)
                        pa_stream_drop(s);
                },
                nullptr);
            pa_stream_connect_record(micStream, nullptr, nullptr, PA_STREAM_NOFLAGS);
        }
    }
    const bool ok = p.stream && (mic.empty() || micStream) && (also.empty() || alsoStream);
    pa_threaded_mainloop_unlock(p.loop);
    if (!ok) {
        std::fprintf(stderr, "playclient: could not play\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // With --also: once both play, how much later the second sink plays the tone than the first
    // (the server's own account of each stream's playback), in microseconds.
    if (alsoStream) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pa_threaded_mainloop_lock(p.loop);
        pa_usec_t first = 0, second = 0;
        const bool known = pa_stream_get_time(p.stream, &first) == 0 &&
                           pa_stream_get_time(alsoStream, &second) == 0;
        pa_threaded_mainloop_unlock(p.loop);
        std::printf("offset %lld\n", known ? (long long)first - (long long)second : 0LL);
        std::fflush(stdout);
    }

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
            p.stream = play(p, moved ? moveTo.c_str() : (sink.empty() ? nullptr : sink.c_str()));
            close(old);
        }
        if (!moved && moveAt >= 0 && t >= moveAt && p.stream) {
            moved = true;
            if (pa_operation* op = pa_context_move_sink_input_by_name(
                    p.context, pa_stream_get_index(p.stream), moveTo.c_str(), nullptr, nullptr))
                pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(p.loop);
    }
    pa_threaded_mainloop_lock(p.loop);
    close(p.stream);
    close(alsoStream);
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
