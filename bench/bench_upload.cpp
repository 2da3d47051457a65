// bench_upload --server URL --token TOKEN --file PATH
// Uploads PATH once through API::upload and reports the wall time, the throughput and how much
// the process's resident memory grew over the upload (peak minus the resident size just before
// it, after the network stack has been warmed up by one small request). bench/upload.sh runs it
// against the reference service beside curl sending the same form.
#include "platform/Defaults.h"
#include "platform/linux/JsonFileDefaults.h"
#include "service/Api.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

// A field of /proc/self/status in kB.
qint64 statusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

QCoro::Task<int> run(QString file, QString token) {
    try {
        // Warm-up: loads the network stack so its one-time allocations don't count.
        co_await API::call(QStringLiteral("/api/settings"), QStringLiteral("GET"), token);
        resetPeak();
        const qint64 before = statusKb("VmRSS");
        QElapsedTimer timer;
        timer.start();
        const API::Fields fields{{QStringLiteral("started"), QStringLiteral("1764579600")}};
        const QString id = co_await API::upload(file, QStringLiteral("Bench"),
                                                QStringLiteral("auto"), token, fields);
        const double seconds = timer.nsecsElapsed() / 1e9;
        const qint64 peak = statusKb("VmHWM");
        const double mb = QFileInfo(file).size() / 1e6;
        std::printf("job %s\n", qPrintable(id));
        std::printf("client_seconds %.3f\n", seconds);
        std::printf("client_mb_per_s %.1f\n", mb / seconds);
        std::printf("rss_before_mb %.1f\n", before / 1024.0);
        std::printf("rss_peak_mb %.1f\n", peak / 1024.0);
        std::printf("rss_growth_mb %.1f\n", (peak - before) / 1024.0);
        co_return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_upload: %s\n", e.what());
        co_return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString server, token, file;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--server")
            server = args[i + 1];
        else if (args[i] == u"--token")
            token = args[i + 1];
        else if (args[i] == u"--file")
            file = args[i + 1];
    }
    if (server.isEmpty() || token.isEmpty() || file.isEmpty()) {
        std::fprintf(stderr, "usage: bench_upload --server URL --token TOKEN --file PATH\n");
        return 2;
    }
    // The server address goes into a store of this run, never the user's settings.
    QTemporaryDir dir;
    JsonFileDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    defaults.setValue(QStringLiteral("server"), server);
    const auto installed = Defaults::install(defaults);

    int status = 1;
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(run(file, token), &app, [&](int result) {
            status = result;
            app.quit();
        });
    });
    app.exec();
    return status;
}
