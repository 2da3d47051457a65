// bench_stream SECONDS MIC.caf SYSTEM.caf   (see bench/stream.sh)
// Stop → queued with the streaming mix: the two capture files of a recording (as bench_mix_gen
// writes them) are fed through the streaming path at full speed, in the buffers a capture
// delivers (10 ms) and in step by time, as the capture threads would feed it; then the stop is
// timed: the last step, the encoder's flush and the move of the result, which is all that is
// left between the stop and the queue. The offline mix of the same capture files runs in the
// same process for comparison, and the two results must be the same file.
// CPU is counted per thread (getrusage RUSAGE_THREAD), so a loaded machine shows in the wall
// times only. Memory: the resident set while the stream is fed, at each tenth of the recording.
#include "audio/Mixer.h"
#include "audio/StreamingMix.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sndfile.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

double threadCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long rssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

QByteArray digest(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

struct Input {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> buffer;
    long long done = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_stream SECONDS MIC.caf SYSTEM.caf\n");
        return 64;
    }
    const double seconds = std::atof(argv[1]);
    const QStringList inputs{QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])};
    const QString folder = QFileInfo(inputs[0]).absolutePath();
    const QString partial = folder + "/recording.partial.m4a";
    const QString queued = folder + "/queued.m4a";
    const QString offline = folder + "/offline.m4a";

    std::vector<Input> in(2);
    std::vector<StreamFeed> feeds(2);
    std::vector<StreamFeed*> feedList;
    for (int i = 0; i < 2; ++i) {
        in[std::size_t(i)].file = sf_open(argv[2 + i], SFM_READ, &in[std::size_t(i)].info);
        if (!in[std::size_t(i)].file) {
            std::fprintf(stderr, "cannot read %s\n", argv[2 + i]);
            return 2;
        }
        const SF_INFO& info = in[std::size_t(i)].info;
        in[std::size_t(i)].buffer.resize(std::size_t(info.samplerate / 100 * info.channels));
        feeds[std::size_t(i)].open(info.channels, info.samplerate);
        feedList.push_back(&feeds[std::size_t(i)]);
    }

    // The recording: 10 ms buffers into the feeds, waiting only when a feed is full.
    const double cpuBefore = processCpu();
    const double feedStart = now();
    std::vector<long> rss;
    std::optional<StreamingMix> stream;
    stream.emplace(partial, feedList, true);
    const long long total = (long long)(seconds * 48000);
    long long nextMark = 0;
    for (bool any = true; any;) {
        any = false;
        for (std::size_t i = 0; i < in.size(); ++i) {
            Input& input = in[i];
            const sf_count_t frames = input.info.samplerate / 100;
            const sf_count_t n = sf_readf_float(input.file, input.buffer.data(), frames);
            if (n <= 0) continue;
            any = true;
            while (feeds[i].space() < std::size_t(n))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            feeds[i].push(input.buffer.data(), std::size_t(n));
            input.done += n;
        }
        if (in[0].done >= nextMark) {
            rss.push_back(rssKb());
            nextMark += total / 10;
        }
    }
    // The worker has caught up to the last whole second, as it has at a real stop.
    while (feeds[0].available() > 0 || feeds[1].available() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double feedWall = now() - feedStart;
    const double feedCpu = processCpu() - cpuBefore;

    // Stop → queued.
    const double stopStart = now();
    const double stopCpuStart = threadCpu();
    const std::optional<Mixer::Result> streamed = stream->finish({in[0].done, in[1].done});
    stream.reset();
    const bool moved = streamed && QFile::rename(partial, queued);
    const double stopWall = now() - stopStart;
    const double stopCpu = threadCpu() - stopCpuStart;
    for (Input& input : in)
        sf_close(input.file);
    if (!streamed || !moved) {
        std::fprintf(stderr, "the stream gave no result\n");
        return 1;
    }

    // The offline mix of the same capture files, as finish() did before.
    const double mixStart = now();
    const double mixCpuStart = threadCpu();
    const Mixer::Result mixed = Mixer::mix(inputs, offline, true);
    const double mixWall = now() - mixStart;
    const double mixCpu = threadCpu() - mixCpuStart;

    const bool same = digest(queued) == digest(offline) && mixed.peaks == streamed->peaks &&
                      mixed.seconds == streamed->seconds;
    long lo = rss.empty() ? 0 : rss[1 < rss.size() ? 1 : 0], hi = lo;
    for (std::size_t i = 1; i < rss.size(); ++i) {
        lo = std::min(lo, rss[i]);
        hi = std::max(hi, rss[i]);
    }
    // One line for stream.sh: seconds, stop wall, stop cpu, offline wall, offline cpu,
    // feed wall, feed cpu, rss low, rss high (kB, after the first tenth), same.
    if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
        for (long kb : rss)
            std::fprintf(stderr, "rss %ld kB\n", kb);
    std::printf("%.0f %.4f %.4f %.2f %.2f %.2f %.2f %ld %ld %d\n", seconds, stopWall, stopCpu,
                mixWall, mixCpu, feedWall, feedCpu, lo, hi, same ? 1 : 0);
    QFile::remove(queued);
    QFile::remove(offline);
    return same ? 0 : 1;
}
