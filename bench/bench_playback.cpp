// The cost of capturing what the computer plays: this process and the sound server, while N
// playback streams are followed (each captured on its own, plus a bridge per output), against
// one plain capture of the default output's monitor.
//
//   bench_playback follow|monitor SECONDS SERVER_PID
//
// Prints one line: the capture's CPU (% of one core) and resident memory at the end, and the
// server's CPU and the growth of its resident memory over the run. The playback streams are
// the caller's (bench/playback.sh starts them).
#include "platform/AudioCapture.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pulse/pulseaudio.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream in(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double rssMb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            f >> kb;
            return kb / 1024;
        }
        std::string rest;
        std::getline(f, rest);
    }
    return 0;
}

// One record stream of the default output's monitor, read and dropped.
struct Monitor {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Monitor() {
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bench");
        pa_context_set_state_callback(
            context,
            [](pa_context*, void* l) { pa_threaded_mainloop_signal((pa_threaded_mainloop*)l, 0); },
            loop);
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (pa_context_get_state(context) != PA_CONTEXT_READY &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
        stream = pa_stream_new(context, "monitor", &spec, nullptr);
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* s, size_t, void*) {
                const void* d = nullptr;
                size_t n = 0;
                while (pa_stream_peek(s, &d, &n) >= 0 && n > 0)
                    pa_stream_drop(s);
            },
            nullptr);
        pa_buffer_attr attr;
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = 512 * 8;
        pa_stream_connect_record(stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(loop);
    }
    ~Monitor() {
        pa_threaded_mainloop_lock(loop);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_playback follow|monitor SECONDS SERVER_PID\n");
        return 2;
    }
    const std::string mode = argv[1];
    const double seconds = std::atof(argv[2]);
    const int server = std::atoi(argv[3]);
    const int self = int(getpid());
    const double serverRss0 = rssMb(server);
    const double serverCpu0 = cpuSeconds(server);
    const double cpu0 = cpuSeconds(self);
    const auto start = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    {
        std::unique_ptr<AudioCapture> capture;
        std::unique_ptr<Monitor> monitor;
        if (mode == "follow") {
            capture = AudioCapture::createPlatform(CaptureTarget::computer());
            capture->start(2, 48000, [&frames](const float*, std::size_t n) { frames += n; });
        } else {
            monitor = std::make_unique<Monitor>();
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        if (capture) capture->stop();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-8s capture CPU %.2f %%  RSS %.1f MB | server CPU %.2f %%  RSS +%.1f MB (%.1f "
                "MB) | %.1f s delivered\n",
                mode.c_str(), (cpuSeconds(self) - cpu0) / wall * 100, rssMb(self),
                (cpuSeconds(server) - serverCpu0) / wall * 100, rssMb(server) - serverRss0,
                rssMb(server), double(frames) / 48000);
    return 0;
}
