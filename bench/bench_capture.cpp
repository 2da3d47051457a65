// Cost of a recording: CPU of the whole process while the microphone and the system audio are
// captured and mixed as they come (the streaming mix), allocations inside the capture
// callbacks, frames written against elapsed time, the resident set over the recording and the
// time from the stop to the mixed file.
// Also the cost of keeping the capture files' headers current.
//
// Run inside the private sound server: scripts/testenv build/bench/bench_capture [SECONDS]
// (default 20). Exits non-zero when a target is missed.

#include "audio/CaptureFile.h"
#include "audio/Recorder.h"
#include "audio/SystemAudioTap.h"
#include "common/Error.h"
#include "platform/AudioCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
__thread bool t_inCallback = false;
__thread long t_threadAllocs = 0;
std::atomic<long> g_callbackAllocs{0};

inline void counted() {
    ++t_threadAllocs;
    if (t_inCallback) g_callbackAllocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// Every allocation of the process passes here (operator new included).
extern "C" void* malloc(size_t n) {
    counted();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    counted();
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    counted();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    __libc_free(p);
}

namespace {

struct StreamStats {
    std::atomic<long long> frames{0};
    std::atomic<long> buffers{0};
    std::atomic<long> threadAllocs{0}; // every allocation of the capture thread between buffers
    int rate = 0;
    long lastThreadAllocs = -1;
};

// Wraps the platform capture: marks the callback so allocations inside it are counted.
class CountingCapture final : public AudioCapture {
  public:
    CountingCapture(std::unique_ptr<AudioCapture> inner, StreamStats& stats)
        : m_inner(std::move(inner)), m_stats(stats) {}
    DeviceInfo probe() override { return m_inner->probe(); }
    void start(int channels, int rate, Callback callback) override {
        m_stats.rate = rate;
        m_callback = std::move(callback);
        m_inner->start(channels, rate, [this](const float* samples, std::size_t frames) {
            // Warm-up buffers (first header write, first lock) are not counted.
            const bool counting = m_stats.buffers.load() >= 5;
            if (counting && m_stats.lastThreadAllocs >= 0)
                m_stats.threadAllocs += t_threadAllocs - m_stats.lastThreadAllocs;
            t_inCallback = counting;
            m_callback(samples, frames);
            t_inCallback = false;
            m_stats.lastThreadAllocs = t_threadAllocs;
            m_stats.frames += (long long)frames;
            ++m_stats.buffers;
        });
    }
    void stop() override { m_inner->stop(); }

  private:
    std::unique_ptr<AudioCapture> m_inner;
    StreamStats& m_stats;
    Callback m_callback;
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long fileFrames(const QString& path) {
    const CaptureReader f(path);
    return f.isOpen() ? f.frames() : -1;
}

// Seconds of CPU to write `seconds` of 48 kHz stereo float in 4096-frame buffers.
double writeCost(const QString& path, int seconds, int mode) {
    std::vector<float> buffer(4096 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = float(std::sin(double(i) * 0.05) * 0.5);
    const long long total = 48000LL * seconds;
    const double before = cpuSeconds();
    if (mode == 0) { // CaptureFile: data size "unknown" until closed
        CaptureFile f;
        f.open(path, 2, 48000);
        for (long long done = 0; done < total; done += 4096)
            f.write(buffer.data(), 4096);
    } else { // 1: no header updates; 2: libsndfile rewrites the header after every write
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
        SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
        if (mode == 2) sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        for (long long done = 0; done < total; done += 4096)
            sf_writef_float(f, buffer.data(), 4096);
        sf_close(f);
    }
    return cpuSeconds() - before;
}

long rssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// CPU seconds of each thread of this process, by thread name.
void printThreads() {
    const long tick = sysconf(_SC_CLK_TCK);
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = f.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13) continue;
        const double cpu = double(fields[11].toLongLong() + fields[12].toLongLong()) / double(tick);
        std::printf("  thread %-16s %.2f s\n", line.mid(open + 1, close - open - 1).constData(),
                    cpu);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    if (qEnvironmentVariable("TAVELKO_TESTENV") != QLatin1String("1"))
        std::fprintf(stderr, "note: not inside scripts/testenv; using the user's sound server\n");

    // File header upkeep, measured offline on 10 minutes of stereo audio.
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/h.caf";
        writeCost(path, 60, 1); // warms the page cache and the allocator
        const double none = writeCost(path, 600, 1);
        const double perSecond = writeCost(path, 600, 0);
        const double every = writeCost(path, 600, 2);
        std::printf("header upkeep, 600 s of 48 kHz stereo in 4096-frame writes (CPU s): "
                    "never %.3f, once a second %.3f, after every write %.3f\n",
                    none, perSecond, every);
    }

    // Something to capture: noise into both test sinks from outside this process, so its CPU
    // is not counted. The sinks get time to settle into steady blocks.
    QList<QProcess*> players;
    for (const char* sink : {"micfeed", "speakers"}) {
        auto* p = new QProcess(&app);
        p->setStandardInputFile(QStringLiteral("/dev/urandom"));
        p->start(QStringLiteral("pacat"),
                 {QStringLiteral("--raw"), QStringLiteral("--device=") + sink,
                  QStringLiteral("--volume=8192"), QStringLiteral("--latency-msec=50")});
        players.append(p);
    }
    QThread::msleep(2500);

    StreamStats mic, system;
    struct CountingFactory final : AudioCaptureFactory {
        StreamStats& mic;
        StreamStats& system;
        CountingFactory(StreamStats& m, StreamStats& s) : mic(m), system(s) {}
        std::unique_ptr<AudioCapture> create(const CaptureTarget& d) override {
            return std::make_unique<CountingCapture>(
                AudioCapture::createPlatform(d),
                d.kind == CaptureTarget::Kind::Microphone ? mic : system);
        }
    } factory(mic, system);
    const auto installed = AudioCaptureFactory::install(factory);

    Recorder recorder;
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    try {
        recorder.start(CaptureTarget::computer());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start failed: %s\n", qPrintable(errorText(e)));
        return 2;
    }
    if (!recorder.systemLevel()) {
        std::fprintf(stderr, "no system audio: %s\n",
                     qPrintable(recorder.systemError().value_or(QString())));
        return 2;
    }
    // The resident set once the streaming mix has taken its first steps, and at the end.
    long rssEarly = 0;
    for (int s = 0; s < seconds; ++s) {
        QThread::sleep(1);
        if (s == std::min(seconds - 1, 3)) rssEarly = rssKb();
    }
    const long rssLate = rssKb();
    const double cpu = cpuSeconds() - cpuStart;
    printThreads();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const auto stopStart = std::chrono::steady_clock::now();
    bool mixed = false;
    try {
        recorder.finish();
        mixed = true;
    } catch (const std::exception&) {
    }
    const double stopWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStart).count();
    const long long micFile = fileFrames(recorder.folder() + "/mic.caf");
    const long long systemFile = fileFrames(recorder.folder() + "/system.caf");
    recorder.cleanup();
    for (QProcess* p : players) {
        p->kill();
        p->waitForFinished();
    }

    const double cpuPercent = 100.0 * cpu / wall;
    std::printf("recorded %.1f s; process CPU %.3f s = %.2f %% of one core (target <= 2 %%)\n",
                wall, cpu, cpuPercent);
    bool ok = cpuPercent <= 2.0;
    for (auto [name, s, file] :
         {std::tuple{"microphone", &mic, micFile}, std::tuple{"system", &system, systemFile}}) {
        const double expected = wall * s->rate;
        const double missing = expected - double(s->frames.load());
        std::printf("%s: %d Hz, %ld buffers, %lld frames delivered, %lld in file, "
                    "%.0f expected from elapsed time: %.0f frames (%.3f s) short\n",
                    name, s->rate, s->buffers.load(), s->frames.load(), file, expected, missing,
                    missing / s->rate);
        std::printf("%s: allocations on the capture thread per buffer (libpulse included): "
                    "%.2f\n",
                    name, s->buffers > 5 ? double(s->threadAllocs) / double(s->buffers - 5) : 0.0);
        // A drop shows as a shortfall beyond the start-up latency of a fragment or two.
        ok = ok && missing / s->rate < 0.25 && file == s->frames.load();
    }
    std::printf("resident set with the streaming mix: %.1f MB after 4 s, %.1f MB at the end "
                "(target: within 1 MB)\n",
                double(rssEarly) / 1024, double(rssLate) / 1024);
    ok = ok && rssLate - rssEarly <= 1024;
    std::printf("stop → mixed: %.3f s%s\n", stopWall, mixed ? "" : " (the mix failed)");
    std::printf("allocations inside the capture callbacks after warm-up: %ld (target 0)\n",
                g_callbackAllocs.load());
    ok = ok && g_callbackAllocs.load() == 0;
    std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
