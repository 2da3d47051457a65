// --selftest-flow REPORT [SECONDS]: one whole recording through the application state, from
// the manual start to the upload, reported in four lines.
#include "app/AppState.h"
#include "common/Clock.h"
#include "diag/Modes.h"

#include <QSaveFile>
#include <cstdio>

namespace {
double secondsArgument(const QStringList& args, int index) {
    bool ok = false;
    const double value = args.value(index).toDouble(&ok);
    return ok ? value : 5.0;
}
} // namespace

QCoro::Task<int> Diag::selfTestFlow(QStringList args) {
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: tavelko --selftest-flow REPORT [SECONDS]\n");
        co_return 64;
    }
    const QString reportPath = args.first();
    const double seconds = secondsArgument(args, 1);
    AppState& state = AppState::shared();

    state.startRecording(std::nullopt);
    co_await Clock::instance().sleep(std::chrono::milliseconds(qint64(seconds * 1000)));
    const bool recording = bool(state.recorder());
    state.stopRecording();

    for (int poll = 0; poll < 240; ++poll) {
        co_await Clock::instance().sleep(std::chrono::milliseconds(500));
        if (!state.busy() && (state.pendingCount() == 0 || state.message()))
            break;
    }

    QString uploaded = QStringLiteral("none");
    if (!state.uploads().isEmpty())
        uploaded = state.uploads().first().id + u' ' + state.uploads().first().name;
    const QString report = QStringLiteral("recording=%1\nuploaded=%2\npending=%3\nmessage=%4\n")
                               .arg(recording ? QStringLiteral("true") : QStringLiteral("false"), uploaded,
                                    QString::number(state.pendingCount()),
                                    state.message().value_or(QStringLiteral("none")));
    QSaveFile out(reportPath);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(report.toUtf8());
        out.commit();
    }
    co_return 0;
}
