// --selftest [FOLDER [SECONDS]]: records the microphone and the system audio for a while, mixes
// them as a finished recording is mixed, mixes them again to mono for the peaks, and writes
// FOLDER/selftest.txt. Every outcome ends with exit status 0: callers read the report.
#include "audio/Mixer.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Report.h"
#include "detect/MicWatcher.h"
#include "diag/Modes.h"
#include "platform/Paths.h"
#include "service/Config.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QtConcurrent>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

struct Finished {
    Recorder::Result recording;
    QList<float> peaks; // of the mono check mix, one per capture file
};

// Mixing is file and CPU work: it runs on a pool thread while the event loop goes on. The
// recorder is not touched by the main thread meanwhile.
Outcome<Finished> finishAndCheck(Recorder* recorder, const QDir& folder) {
    return Outcome<Finished>::of([&] {
        Finished done;
        done.recording = recorder->finish();
        const QString copy = folder.filePath(QStringLiteral("selftest.m4a"));
        QFile::remove(copy);
        QFile mixed(done.recording.url);
        if (!mixed.copy(copy)) throw UserError(mixed.errorString());
        const QDir scratch(recorder->folder());
        done.peaks = Mixer::mix({scratch.filePath(QStringLiteral("mic.caf")),
                                 scratch.filePath(QStringLiteral("system.caf"))},
                                folder.filePath(QStringLiteral("selftest-check.m4a")), false)
                         .peaks;
        return done;
    });
}

} // namespace

QCoro::Task<int> Diag::selfTest(QStringList args) {
    const QDir folder(args.isEmpty() ? Paths::tempDir() : args.first());
    const double seconds = Report::secondsArgument(args, 1);
    const QString report = folder.filePath(QStringLiteral("selftest.txt"));

    // The report's field stays for readers of it: Linux asks no microphone permission.
    constexpr bool allowed = true;
    Recorder recorder;
    bool finishing = false;
    QString error;
    try {
        recorder.start(CaptureTarget::computer());
        const auto wait =
            std::chrono::milliseconds(qint64(std::llround(std::min(seconds, 1e12) * 1000.0)));
        auto sleeping = Clock::shared().sleep(wait);
        co_await std::move(sleeping);

        QStringList others;
        for (const MicWatcher::MicApp& app : MicWatcher::appsUsingMic())
            others << app.key;

        finishing = true;
        QFuture<Outcome<Finished>> work = QtConcurrent::run(finishAndCheck, &recorder, folder);
        Outcome<Finished> outcome = co_await work;
        if (!outcome.value) throw UserError(outcome.error);

        const Finished& done = *outcome.value;
        Report::Lines()
            .add(QStringLiteral("mic_permission"), allowed)
            .add(QStringLiteral("seconds"), QString::number(done.recording.seconds, 'f', 1))
            .add(QStringLiteral("system_heard"), done.recording.systemHeard)
            .add(QStringLiteral("peaks"), done.peaks)
            .add(QStringLiteral("system_error"),
                 recorder.systemError().value_or(QStringLiteral("none")))
            .add(QStringLiteral("other_apps_using_mic"), others)
            .writeTo(report);
        recorder.cleanup();
        co_return 0;
    } catch (const std::exception& e) {
        error = errorText(e);
    }

    Report::Lines()
        .add(QStringLiteral("error"), error)
        .add(QStringLiteral("mic_permission"), allowed)
        .writeTo(report);
    // The scratch capture can be large: never leave it behind. Before finish() the capture
    // may still run (or be half started), which discard() ends; after it, only files remain.
    if (finishing)
        recorder.cleanup();
    else
        recorder.discard();
    co_return 0;
}
