// Opening the panel: time from the tray click (MenuIcon::togglePanel) to the first painted
// frame of the drop-down, on a real X display when scripts/testenv offers one (off screen
// otherwise). The first opening and the median and worst of the next ones, signed in with
// three recent uploads and an update offered (the tallest idle panel).
//
// Run: scripts/testenv build/bench/bench_panel [RUNS] (default 30). Target: <= 50 ms.
// Exits non-zero when the target is missed.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "common/Clock.h"
#include "ui/MenuIcon.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace {
class PaintSeen final : public QObject {
  public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return false;
    }
};
} // namespace

int main(int argc, char** argv) {
    const QByteArray display = qgetenv("TAVELKO_X11_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    AppState& state = AppState::shared();
    Updater& updater = Updater::shared();
    AppStateStage::setToken(state, QStringLiteral("x")); // in memory only
    AppStateStage::setEmail(state, QStringLiteral("bench@example.com"));
    const QDateTime now = Clock::shared().now();
    AppStateStage::setUploads(state,
                              {Upload{"a", "Weekly 11/22 14:30", now, std::nullopt},
                               Upload{"b", "Standup 11/22 10:00", now, QStringLiteral("done")},
                               Upload{"c", "Review 11/21 16:00", now, QStringLiteral("error")}});
    updater.stage(Update{3, "0.3.0", QUrl("https://example.com"), "Notes", {}}, false,
                  std::nullopt);
    Panel panel(state, updater);
    MenuIcon icon(state, panel);
    PaintSeen seen;
    panel.installEventFilter(&seen);

    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        seen.painted = false;
        QElapsedTimer timer;
        timer.start();
        icon.togglePanel();
        while (!seen.painted && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        panel.hide();
        QCoreApplication::processEvents();
    }
    const double first = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    const double median = rest[rest.size() / 2], worst = rest.back();
    std::printf("platform=%s\nfirst_open_ms=%.1f\nmedian_open_ms=%.1f\nworst_open_ms=%.1f\n",
                qPrintable(QGuiApplication::platformName()), first, median, worst);
    const bool ok = first <= 50 && worst <= 50;
    std::printf("target=%s (<= 50 ms)\n", ok ? "met" : "missed");
    return ok ? 0 : 1;
}
