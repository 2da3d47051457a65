// The entry point: a diagnostic switch runs its mode; otherwise the tray application starts.
#include "app/AppState.h"
#include "app/UrlHandoff.h"
#include "diag/Modes.h"
#include "ui/Tray.h"

#include <QApplication>
#include <QCoroTask>
#include <QTimer>
#include <cstdio>

namespace {

enum class Mode { SelfTest, Snapshot, SelfTestFlow, MicApps, SelfTestUpdate, App };

struct Dispatch {
    Mode mode = Mode::App;
    QStringList args; // the elements after the switch
};

// The switches in the order they are tested; the first present one wins wherever it stands.
Dispatch dispatch(const QStringList& arguments) {
    static const std::pair<const char*, Mode> switches[] = {
        {"--selftest", Mode::SelfTest},         {"--snapshot", Mode::Snapshot},
        {"--selftest-flow", Mode::SelfTestFlow}, {"--mic-apps", Mode::MicApps},
        {"--selftest-update", Mode::SelfTestUpdate}};
    for (const auto& [name, mode] : switches) {
        const qsizetype at = arguments.indexOf(QLatin1String(name));
        if (at >= 0)
            return {mode, arguments.mid(at + 1)};
    }
    return {};
}

QCoro::Task<> runMode(QCoro::Task<int> mode) {
    const int status = co_await std::move(mode);
    QCoreApplication::exit(status);
}

int runDiagnostic(int argc, char** argv, const Dispatch& d) {
    if (d.mode == Mode::MicApps) {
        QCoreApplication app(argc, argv);
        return Diag::micApps(d.args);
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &app, [d] {
        switch (d.mode) {
        case Mode::SelfTest: runMode(Diag::selfTest(d.args)); break;
        case Mode::Snapshot: runMode(Diag::snapshot(d.args)); break;
        case Mode::SelfTestFlow: runMode(Diag::selfTestFlow(d.args)); break;
        case Mode::SelfTestUpdate: runMode(Diag::selfTestUpdate(d.args)); break;
        default: QCoreApplication::exit(2);
        }
    });
    return app.exec();
}

int runApplication(int argc, char** argv, const QStringList& arguments) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Tavelko"));
    app.setQuitOnLastWindowClosed(false);

    const QList<QUrl> urls = UrlHandoff::urlsIn(arguments);
    UrlHandoff handoff;
    if (handoff.sendToRunning(urls)) {
        if (urls.isEmpty())
            std::fprintf(stderr, "tavelko: already running\n");
        return 0;
    }
    handoff.listen();

    // Building the application state first: settings and token exist before any callback.
    AppState& state = AppState::shared();
    Tray tray;

    // URL callbacks are handled on a later turn of the event loop, in the order received.
    handoff.onUrl = [&state](const QUrl& url) {
        QMetaObject::invokeMethod(&state, [&state, url] { state.handle(url); }, Qt::QueuedConnection);
    };
    QTimer::singleShot(0, &state, [&state] { state.launch(); });
    for (const QUrl& url : urls)
        handoff.onUrl(url);

    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const Dispatch d = dispatch(arguments);
    if (d.mode != Mode::App)
        return runDiagnostic(argc, argv, d);
    return runApplication(argc, argv, arguments);
}
