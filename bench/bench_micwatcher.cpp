// The cost of one meeting-watcher poll on the real sound server with 20 capture streams of
// 20 client processes (meeting clients, browsers and unknown recorders), and whether time or
// memory grows over 10,000 polls. Needs a PulseAudio server with a source "mic", as
// scripts/testenv provides:
//     scripts/testenv build/bench/bench_micwatcher [polls [clients]]
#include "detect/MicWatcher.h"
#include "platform/CaptureClients.h"
#include "platform/linux/ProcAppIds.h"
#include "platform/linux/PulseClients.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

struct Stats {
    double median = 0, p90 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall time of one poll; adds the calling thread's CPU time to cpu.
double timedPoll(MicWatcher& w, std::vector<double>* cpu = nullptr) {
    const double c0 = threadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    w.poll();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (cpu) cpu->push_back(threadCpuMs() - c0);
    return wall;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int polls = argc > 1 ? std::max(100, atoi(argv[1])) : 10000;
    const int count = argc > 2 ? std::clamp(atoi(argv[2]), 0, 100) : 20;
    const QString pacat = QStandardPaths::findExecutable(QStringLiteral("pacat"));
    if (pacat.isEmpty()) {
        std::fprintf(stderr, "bench_micwatcher: pacat is not installed\n");
        return 2;
    }

    // 20 clients: 12 under the names of meeting clients and browsers, 8 unknown recorders
    // whose keys need the walk up their ancestors.
    const QStringList names{
        "zoom",   "google-chrome", "firefox-esr", "slack", "teams-for-linux", "Discord",
        "msedge", "wemeetapp",     "chromium",    "brave", "skypeforlinux",   "vivaldi"};
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < count; ++i) {
        const QString name = i < names.size() ? names[i] : QStringLiteral("recorder%1").arg(i);
        const QString copy = dir.path() + u'/' + name;
        QFile::copy(QFileInfo(pacat).canonicalFilePath(), copy);
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner);
        auto p = std::make_unique<QProcess>();
        p->start(copy, {QStringLiteral("--record"), QStringLiteral("--device=mic"),
                        QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                        QStringLiteral("/dev/null")});
        p->waitForStarted();
        clients.push_back(std::move(p));
    }

    // Wait until the server has all the streams.
    QElapsedTimer wait;
    wait.start();
    int capturing = 0;
    while (wait.elapsed() < 20000) {
        capturing = 0;
        for (const CaptureClients::Process& p : CaptureClients::shared().processes())
            capturing += p.runningInput ? 1 : 0;
        if (capturing >= count) break;
        QThread::msleep(100);
    }
    const int keys = int(MicWatcher::appsUsingMic().size());
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    loadavg.open(QIODevice::ReadOnly);
    std::printf("load average: %s", loadavg.readAll().constData());
    std::printf("capturing client processes: %d, keys: %d\n", capturing, keys);
    if (capturing < count) {
        std::fprintf(stderr, "bench_micwatcher: the capture clients did not start\n");
        return 2;
    }

    // The sound server's part alone: one listing over a connection of its own.
    {
        PulseClients pulse;
        std::vector<double> listing;
        timespec c0, c1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        for (int i = 0; i < 1000; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            pulse.captureStreams();
            listing.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        const Stats s = stats(listing);
        std::printf("listing alone ms: median %.3f, p90 %.3f; CPU of this process per listing "
                    "(both threads) %.3f\n",
                    s.median, s.p90,
                    ((c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6) / 1000);
    }

    // Application ids from /proc for all 20 clients, as when they all appear at once: the cost
    // of the first poll that sees them (later polls keep the ids of known connections).
    {
        ProcAppIds ids;
        std::vector<double> v;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ids.clear();
            for (const auto& p : clients)
                ids.appIdOf(qint32(p->processId()));
            v.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        const Stats s = stats(v);
        std::printf("application ids of %d new clients from /proc ms: median %.3f, p90 %.3f\n",
                    count, s.median, s.p90);
    }

    // The platform's part: listing and application ids, without the watcher's logic.
    {
        std::vector<double> v;
        for (int i = 0; i < 1000; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            CaptureClients::shared().processes();
            v.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        const Stats s = stats(v);
        std::printf("listing with application ids ms: median %.3f, p90 %.3f\n", s.median, s.p90);
    }

    MicWatcher watcher;
    for (int i = 0; i < 100; ++i)
        timedPoll(watcher);

    // The figures' own arrays are filled in before the first reading of memory, so that their
    // pages do not count as growth.
    std::vector<double> all(size_t(polls), 0.0), cpu(size_t(polls), 0.0);
    all.clear();
    cpu.clear();
    const long rssStart = residentKiB();
    QElapsedTimer total;
    total.start();
    QList<long> rssQuarters;
    for (int i = 0; i < polls; ++i) {
        all.push_back(timedPoll(watcher, &cpu));
        if ((i + 1) % std::max(1, polls / 4) == 0) rssQuarters << residentKiB();
    }
    const double seconds = total.elapsed() / 1000.0;
    const long rssEnd = residentKiB();

    const size_t window = std::min<size_t>(1000, all.size() / 2);
    const Stats whole = stats(all);
    const Stats first = stats({all.begin(), all.begin() + long(window)});
    const Stats last = stats({all.end() - long(window), all.end()});
    std::printf("polls: %d in %.1f s, announced meetings: %d\n", polls, seconds,
                int(watcher.announced().size()));
    std::printf("poll ms: median %.3f, p90 %.3f, max %.3f\n", whole.median, whole.p90, whole.max);
    const Stats cpuStats = stats(cpu);
    std::printf("poll CPU time of the calling thread ms: median %.3f, p90 %.3f\n", cpuStats.median,
                cpuStats.p90);
    std::printf("first %zu polls: median %.3f ms; last %zu polls: median %.3f ms\n", window,
                first.median, window, last.median);
    std::printf("resident memory: %ld KiB after warm-up, %ld KiB after %d polls (%+ld KiB); "
                "at each quarter:",
                rssStart, rssEnd, polls, rssEnd - rssStart);
    for (long kib : std::as_const(rssQuarters))
        std::printf(" %ld", kib);
    std::printf(" KiB\n");
    const bool fast = whole.median <= 2.0;
    const bool flat = last.median <= first.median * 1.5 + 0.05 && rssEnd - rssStart < 1024;
    std::printf("median <= 2 ms: %s; no growth: %s\n", fast ? "yes" : "NO", flat ? "yes" : "NO");

    for (auto& p : clients) {
        p->kill();
        p->waitForFinished(3000);
    }
    return fast && flat ? 0 : 1;
}
