// --selftest-flow REPORT [SECONDS]: one whole recording through the application state, from
// the manual start to the upload, reported in four lines.
#include "app/AppState.h"
#include "common/Clock.h"
#include "common/Report.h"
#include "diag/Modes.h"

#include <cstdio>

QCoro::Task<int> Diag::selfTestFlow(QStringList args) {
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: tavelko --selftest-flow REPORT [SECONDS]\n");
        co_return 64;
    }
    const QString reportPath = args.first();
    const double seconds = Report::secondsArgument(args, 1);
    AppState& state = AppState::shared();
    auto loading = state.loadToken();
    co_await std::move(loading);

    state.startRecording(std::nullopt);
    auto recording = Clock::shared().sleep(std::chrono::milliseconds(qint64(seconds * 1000)));
    co_await std::move(recording);
    const bool recorded = bool(state.recorder());
    state.stopRecording();

    // Until the recording is queued and the pass over the queue has ended (about two minutes
    // at most).
    for (int poll = 0; poll < 240; ++poll) {
        auto wait = Clock::shared().sleep(std::chrono::milliseconds(500));
        co_await std::move(wait);
        if (!state.busy() && (state.pendingCount() == 0 || state.message())) break;
    }

    QString uploaded = QStringLiteral("none");
    if (!state.uploads().isEmpty())
        uploaded = state.uploads().first().id + u' ' + state.uploads().first().name;
    Report::Lines()
        .add(QStringLiteral("recording"), recorded)
        .add(QStringLiteral("uploaded"), uploaded)
        .add(QStringLiteral("pending"), QString::number(state.pendingCount()))
        .add(QStringLiteral("message"), state.message().value_or(QStringLiteral("none")))
        .writeTo(reportPath);
    co_return 0;
}
