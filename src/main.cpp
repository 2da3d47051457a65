// The entry point: a diagnostic switch runs its mode; otherwise the tray application starts.
#include "app/AppState.h"
#include "app/Presenter.h"
#include "app/UrlHandoff.h"
#include "diag/Modes.h"
#include "platform/Desktop.h"
#include "platform/WindowHints.h"
#include "service/Config.h"
#include "ui/Accessible.h"
#include "ui/Brand.h"
#include "ui/Floating.h"
#include "ui/MenuIcon.h"
#include "ui/Onboarding.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

enum class Mode { SelfTest, Snapshot, SelfTestFlow, MicApps, SelfTestUpdate, App };

struct Dispatch {
    Mode mode = Mode::App;
    QStringList args; // the elements after the switch
};

// The switches in the order they are tested; the first present one wins wherever it stands.
Dispatch dispatch(const QStringList& arguments) {
    static const std::pair<const char*, Mode> switches[] = {
        {"--selftest", Mode::SelfTest},
        {"--snapshot", Mode::Snapshot},
        {"--selftest-flow", Mode::SelfTestFlow},
        {"--mic-apps", Mode::MicApps},
        {"--selftest-update", Mode::SelfTestUpdate}};
    for (const auto& [name, mode] : switches) {
        const qsizetype at = arguments.indexOf(QLatin1String(name));
        if (at >= 0) return {mode, arguments.mid(at + 1)};
    }
    return {};
}

// --help and --version answer and end the process before anything starts; every other switch
// that is not a mode is left alone, so a launcher's extra arguments still start the application.
std::optional<int> answerInformationSwitches(const QStringList& arguments) {
    if (arguments.contains(QLatin1String("--version"))) {
        std::printf("Tavelko %s (build %lld)\n", qPrintable(Config::version()),
                    static_cast<long long>(Config::build()));
        return 0;
    }
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        std::printf(
            "Usage: tavelko [URL]\n"
            "Starts the Tavelko tray application; when it is already running, opens its panel,\n"
            "or hands it URL (a tavelko-helper: link from the browser) and exits.\n"
            "\n"
            "Diagnostic modes:\n"
            "  --selftest [FOLDER [SECONDS]]      record both tracks, mix them, write "
            "FOLDER/selftest.txt\n"
            "  --selftest-flow REPORT [SECONDS]   one recording from start to upload, reported in "
            "REPORT\n"
            "  --selftest-update                  check for a newer build and install it\n"
            "  --mic-apps [KEY...]                how each application using the microphone is "
            "treated\n"
            "  --snapshot FOLDER                  draw every view into pictures in FOLDER\n"
            "\n"
            "  --help                             show this text\n"
            "  --version                          show the version and build\n");
        return 0;
    }
    return std::nullopt;
}

// Turns SIGTERM and SIGINT into a call of quit on the main thread.
void quitOnSignals(std::function<void()> quit) {
    static int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [quit = std::move(quit)] {
        char c;
        [[maybe_unused]] auto n = ::read(fds[1], &c, 1);
        quit();
    });
    struct sigaction action {};
    action.sa_handler = [](int) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(fds[0], &c, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The application ends once an upload in flight has ended (10 s at most), without holding the
// event loop meanwhile.
QCoro::Task<> quitAfterUpload(AppState& state) {
    auto finishing = state.finishUploading();
    co_await std::move(finishing);
    QCoreApplication::quit();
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
    // Only the pictures need a GUI; the other modes also run on a machine without a display.
    std::unique_ptr<QCoreApplication> app;
    if (d.mode == Mode::Snapshot) {
        // The pictures are drawn off screen, with or without a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    } else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QTimer::singleShot(0, app.get(), [d] {
        switch (d.mode) {
        case Mode::SelfTest:
            runMode(Diag::selfTest(d.args));
            break;
        case Mode::Snapshot:
            runMode(Diag::snapshot(d.args));
            break;
        case Mode::SelfTestFlow:
            runMode(Diag::selfTestFlow(d.args));
            break;
        case Mode::SelfTestUpdate:
            runMode(Diag::selfTestUpdate(d.args));
            break;
        default:
            QCoreApplication::exit(2);
        }
    });
    return app->exec();
}

int runApplication(int argc, char** argv, const QStringList& arguments) {
    // On a Wayland session that also offers X11, run under XWayland: Wayland ignores the
    // positions the floating card and the panel ask for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Without XWayland, natively: the compositor decides where windows go and which has the
    // focus.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY"))
        std::fprintf(stderr, "tavelko: no X display on this Wayland session: running natively, "
                             "where cards and the panel are placed by the compositor\n");
    Accessible::enableBridge();
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Tavelko"));
    app.setQuitOnLastWindowClosed(false);
    // The installed theme icon where there is one (menus, window lists), else the drawn one.
    QIcon drawn;
    for (const int size : {16, 32, 48, 64, 128, 256})
        drawn.addPixmap(QPixmap::fromImage(appIcon(size)));
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("tavelko"), drawn));

    const QStringList urls = UrlHandoff::urlsIn(arguments);
    UrlHandoff handoff;
    // Started again while running (from the application list): the running instance opens its
    // panel, which is how a desktop without a tray host reaches it.
    QString handoffError;
    switch (handoff.start(urls, &handoffError)) {
    case UrlHandoff::Role::Handed:
        return 0;
    case UrlHandoff::Role::Failed:
        std::fprintf(stderr, "tavelko: %s\n", qPrintable(handoffError));
        return 1;
    case UrlHandoff::Role::Running:
        break;
    }

    // The desktop's appearance, and the work area a compositor reports only on its own socket,
    // are read in the background from here on, ready for the first card.
    Desktop::shared();
    WindowHints::shared();
    // Building the application state first: settings and token exist before any callback.
    AppState& state = AppState::shared();
    Floating floating;
    Onboarding onboarding;
    CardPresenter presenter(floating, onboarding);
    // Uninstalled when this function returns, before the presenter itself goes.
    const Presenter::Scope presenterInstalled = Presenter::install(presenter);
    Panel panel(state, Updater::shared());
    MenuIcon icon(state, panel);
    QObject::connect(&icon, &MenuIcon::activated, &floating, [&floating](std::optional<QPoint> at) {
        if (at) floating.noteTrayPoint(*at);
    });
    // The launcher's token for the latest hand-over, spent on the onboarding once a callback
    // completes the sign-in. The panel, an unmanaged window, takes the keyboard by itself.
    QByteArray activationToken;
    handoff.onActivationToken = [&activationToken](const QByteArray& token) {
        activationToken = token;
    };
    // As a click on the icon that gives no point.
    handoff.onActivate = [&panel, &activationToken] {
        activationToken.clear();
        panel.popup(QRect());
    };
    QObject::connect(
        &state, &AppState::changed, &onboarding,
        [&state, &onboarding, &activationToken, signedIn = state.token().has_value()]() mutable {
            const bool now = state.token().has_value();
            const bool arrived = now && !signedIn;
            signedIn = now;
            if (arrived && onboarding.window() && onboarding.window()->isVisible())
                WindowHints::shared().activate(onboarding.window()->windowHandle(),
                                               std::exchange(activationToken, {}));
        });

    // URL callbacks are handled on a later turn of the event loop, in the order received.
    handoff.onUrl = [&state](const QString& url) {
        QMetaObject::invokeMethod(
            &state, [&state, url] { state.handle(url); }, Qt::QueuedConnection);
    };
    QTimer::singleShot(0, &state, [&state] { state.launch(); });
    for (const QString& url : urls)
        handoff.onUrl(url);

    // Quitting (from the menu, or SIGTERM/SIGINT at logout) stops a running recording and
    // waits, bounded, until every stopped recording is in the pending folder, so quitting
    // never loses one.
    const auto quit = [&state] { quitAfterUpload(state); };
    panel.terminate = quit;
    quitOnSignals(quit);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &state, [&state] {
        state.stopRecording();
        if (state.finishing() == 0) return;
        QEventLoop wait;
        QObject::connect(&state, &AppState::finished, &wait, [&] {
            if (state.finishing() == 0) wait.quit();
        });
        QTimer::singleShot(std::chrono::minutes(2), &wait, &QEventLoop::quit);
        wait.exec();
    });

    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const std::optional<int> status = answerInformationSwitches(arguments)) return *status;
    const Dispatch d = dispatch(arguments);
    if (d.mode != Mode::App) return runDiagnostic(argc, argv, d);
    return runApplication(argc, argv, arguments);
}
