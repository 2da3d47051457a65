// --snapshot FOLDER: draws the panel in six states, the two cards and the three onboarding
// steps into FOLDER/NAME.png, off
// screen. The state changes live in memory only: nothing is saved and the keychain is only
// read. A picture that cannot be drawn or written (the folder is never created) is skipped.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "diag/Modes.h"
#include "platform/Desktop.h"
#include "service/Config.h"
#include "ui/Floating.h"
#include "ui/Onboarding.h"
#include "ui/Panel.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QVBoxLayout>
#include <cstdio>

namespace {

void write(const QString& folder, const QString& name, QWidget& view) {
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    QCoreApplication::processEvents();
    const QPixmap picture = view.grab();
    view.hide();
    if (!picture.isNull())
        picture.save(QDir(folder).filePath(name + QStringLiteral(".png")), "PNG");
}

// The menu-bar panel over the application state and the updater.
void shot(const QString& folder, const QString& name) {
    Panel panel(AppState::shared(), Updater::shared());
    write(folder, name, panel);
}

// A card, padded by 20 on every side over a gray background.
void render(const QString& folder, const QString& name, FloatCard* card, bool dark) {
    QWidget frame;
    frame.setAutoFillBackground(true);
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, QColor(140, 140, 140));
    frame.setPalette(palette);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    card->setScheme(dark);
    card->fit();
    card->setParent(&frame);
    layout->addWidget(card);
    write(folder, name, frame);
}

// The off-screen platform warns about every window hint it cannot honour; those say nothing
// about the pictures.
QtMessageHandler previousHandler = nullptr;
void quietOffscreenWarnings(QtMsgType type, const QMessageLogContext& context,
                            const QString& text) {
    if (text.startsWith(QLatin1String("This plugin does not support"))) return;
    if (previousHandler) previousHandler(type, context, text);
}

} // namespace

QCoro::Task<int> Diag::snapshot(QStringList args) {
    previousHandler = qInstallMessageHandler(quietOffscreenWarnings);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: tavelko --snapshot FOLDER\n");
        co_return 64;
    }
    const QString folder = args.first();
    // TAVELKO_SNAPSHOT_SCHEME=dark (or light) draws every picture in that scheme; otherwise the
    // panel follows the application palette and the cards the desktop's preference.
    const QByteArray scheme = qgetenv("TAVELKO_SNAPSHOT_SCHEME");
    if (scheme == "dark" || scheme == "light")
        QApplication::setPalette(Style::palette(scheme == "dark"));
    // The desktop's appearance, for the cards, arrives in the background while the panel is
    // drawn.
    Desktop::shared();
    AppState& state = AppState::shared();
    Updater& updater = Updater::shared();
    const QDateTime now = Clock::shared().now();

    const bool darkCards = scheme == "dark" || (scheme != "light" && Style::desktopPrefersDark());
    const std::optional<QString> remembered = state.token();
    AppStateStage::setToken(state, std::nullopt);
    shot(folder, QStringLiteral("1-signed-out"));

    // A placeholder only makes the views show the signed-in state; it is never stored.
    AppStateStage::setToken(state, remembered.value_or(QStringLiteral("x")));
    AppStateStage::setEmail(state, QStringLiteral("lin.mei@example.com"));
    AppStateStage::setUploads(
        state,
        {Upload{QStringLiteral("a"), QStringLiteral("产品周会 11/22 14:30"), now, std::nullopt},
         Upload{QStringLiteral("b"), QStringLiteral("腾讯会议 11/21 10:00"), now, std::nullopt}});
    shot(folder, QStringLiteral("2-idle"));

    AppStateStage::setDetected(state, AppState::Detected{QStringLiteral("com.tencent.meeting"),
                                                         QStringLiteral("腾讯会议")});
    shot(folder, QStringLiteral("3-detected"));

    AppStateStage::setDetected(state, std::nullopt);
    // Never started: it only makes the views show a recording.
    auto recorder = std::make_shared<Recorder>();
    AppStateStage::setRecorder(state, recorder);
    AppStateStage::setMeetingName(state, QStringLiteral("腾讯会议"));
    AppStateStage::setElapsed(state, 754);
    state.meter().mic = 0.62f;
    state.meter().system = 0.4f;
    emit state.meter().changed();
    shot(folder, QStringLiteral("4-recording"));

    // The same recording keeping only the meeting app's sound: its meter is named after it.
    AppStateStage::setComputer(
        state, CaptureTarget::computer(MeetingTarget{QStringLiteral("腾讯会议"), {}}),
        ComputerMode::App);
    AppStateStage::setEndingAt(state, now.addSecs(95));
    shot(folder, QStringLiteral("5-ending"));

    AppStateStage::setRecorder(state, nullptr);
    AppStateStage::setComputer(state, CaptureTarget::none(), std::nullopt);
    AppStateStage::setEndingAt(state, std::nullopt);
    state.meter().system.reset();
    emit state.meter().changed();
    QList<Upload> uploads = state.uploads();
    uploads.first().state = QStringLiteral("done");
    AppStateStage::setUploads(state, uploads);
    updater.stage(
        Update{
            3, QStringLiteral("0.3.0"), Config::server(), QStringLiteral("会议结束后自动停止"), {}},
        false, std::nullopt);
    shot(folder, QStringLiteral("6-update"));

    auto nothing = [] {};
    render(folder, QStringLiteral("7-float-ask"),
           new AskFloat(QStringLiteral("腾讯会议"), nothing, nothing), darkCards);
    render(folder, QStringLiteral("8-float-ending"),
           new EndingFloat(QStringLiteral("腾讯会议"), now.addSecs(118), nothing, nothing),
           darkCards);

    AppStateStage::setToken(state, std::nullopt);
    const struct {
        const char* name;
        OnboardingStep step;
    } steps[] = {{"9-onboard-welcome", OnboardingStep::welcome},
                 {"10-onboard-check", OnboardingStep::check},
                 {"11-onboard-done", OnboardingStep::done}};
    for (const auto& s : steps) {
        OnboardingView view(state, s.step, nothing);
        write(folder, QLatin1String(s.name), view);
    }

    recorder->discard();
    co_return 0;
}
