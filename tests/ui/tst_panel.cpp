// The panel as a table of application states, and its controls driven by clicks.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "audio/Recorder.h"
#include "common/Text.h"
#include "platform/Desktop.h"
#include "platform/TrayItem.h"
#include "service/Config.h"
#include "support/AppRig.h"
#include "support/LayoutCheck.h"
#include "ui/Floating.h"
#include "ui/MeterRows.h"
#include "ui/Panel.h"
#include "ui/Style.h"
#include "ui/TextBlock.h"
#include "update/Bundle.h"
#include "update/Updater.h"

#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QScopeGuard>
#include <QtTest>

namespace {

// A copy installed from a package, with Tavelko's software source configured.
class PackageWithSource final : public RunningBundle {
  public:
    // Together with the override below, this describes a packaged install whose updates the system
    // delivers, the case in which the panel offers no Update button.
    bool fromPackage() const override { return true; }
    bool packageSourceConfigured() const override { return true; }
};

// The application rig with a panel on its state.
struct Rig {
    // Empty until the package step fills it, so other tests run without the fake bundle. It is
    // declared first and so destroyed last, after the panel and the updater.
    std::optional<InstalledFake<RunningBundle, PackageWithSource>> package;
    // Member order matters from here on: state and opened are references into app, and panel takes
    // state and updater. C++ initializes members in declaration order and destroys them in
    // reverse, so the panel is gone before the things it refers to.
    AppRig app{AppRig::fakeTime};
    AppState& state = *app.state;
    Updater updater;
    Panel panel{state, updater};
    QList<QUrl>& opened = app.desktop->opened;
    // Counts calls of the panel's terminate hook, which stands in for ending the process so that
    // the Quit tests can go on and inspect the result.
    int terminated = 0;

    // Shows the panel and waits until it is exposed, so each test starts with a window on screen.
    // Tests that need it closed hide it themselves.
    Rig() {
        panel.terminate = [this] { ++terminated; };
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
    }
    // Runs while all members are still alive. A recording that a test left running is discarded
    // here, for example after the recording step or when the discard alert was declined.
    // Recordings that are already stopped are not covered, so tests that stop one wait for
    // finishing() to reach 0 themselves.
    ~Rig() {
        if (state.recorder()) state.discardRecording();
    }

    // Puts n waiting recordings in place as the application would find them: a one-byte file in
    // the pending folder for each, and the matching list under the "pending" key. Files and list
    // must both be written before refreshPending() is called, since that call is what brings them
    // into the state.
    void queue(int n) {
        QList<Pending> list;
        for (int i = 0; i < n; ++i) {
            const QString file = QStringLiteral("panel-test-%1.m4a").arg(i);
            QFile f(Paths::pendingDir() + u'/' + file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a");
            list.append(Pending{file, QStringLiteral("Meeting %1").arg(i), app.clock.t, false});
        }
        app.defaults->setValue(QStringLiteral("pending"), encodePending(list));
        state.refreshPending();
    }

    // Turns one step name from a data table into a change of the state or the updater. Steps run
    // in the order listed and build on each other, so a row can stack detected, busy and recording
    // to test which one wins.
    void apply(const QString& step) {
        if (step == QLatin1String("signedIn")) {
            AppStateStage::setToken(state, QStringLiteral("token"));
            AppStateStage::setEmail(state, QStringLiteral("ana@example.com"));
        } else if (step == QLatin1String("noEmail")) {
            // A token with an empty e-mail still counts as signed in; the account button then
            // falls back to "Signed in".
            AppStateStage::setToken(state, QStringLiteral("token"));
            AppStateStage::setEmail(state, QString());
        } else if (step == QLatin1String("linking")) {
            state.setLinking(true);
        } else if (step == QLatin1String("pending2")) {
            queue(2);
        } else if (step == QLatin1String("detected")) {
            AppStateStage::setDetected(
                state, AppState::Detected{QStringLiteral("us.zoom.xos"), QStringLiteral("Zoom")});
        } else if (step == QLatin1String("busy")) {
            AppStateStage::setBusy(state, QStringLiteral("Preparing the recording…"));
        } else if (step == QLatin1String("recording")) {
            AppStateStage::setRecorder(state, std::make_shared<Recorder>());
            AppStateStage::setMeetingName(state, QStringLiteral("Zoom"));
            // The fraction is deliberate: 754.9 s is 12 min 34.9 s, and the panel must show 12:34,
            // cut off and not rounded up to 12:35.
            AppStateStage::setElapsed(state, 754.9);
        } else if (step == QLatin1String("ending")) {
            // 119.6 s ahead of the rig's clock. The countdown cuts the fraction off and reads
            // 01:59, where rounding would give 02:00. Rows put recording before this step, as the
            // countdown belongs to the recording section.
            AppStateStage::setEndingAt(state, app.clock.t.addMSecs(119600));
        } else if (step == QLatin1String("endingPast")) {
            // A deadline 1.5 s in the past, for which the countdown must stay at 00:00 and not go
            // negative.
            AppStateStage::setEndingAt(state, app.clock.t.addMSecs(-1500));
        } else if (step == QLatin1String("message")) {
            state.setMessage(QStringLiteral("Something went wrong."));
        } else if (step == QLatin1String("longMessage")) {
            // The longest the application says, in the language the test runs in.
            state.setMessage(tx("磁盘还是满的。录音的最后 9 分 59 秒先存在内存里，有空间了 Tavelko "
                                "就把录音整理好并上传。请现在腾出一些空间，在那之前不要退出 "
                                "Tavelko。",
                                "The disk is still full. Tavelko holds the last 9 min 59 s of "
                                "the recording in memory and finishes and uploads it as soon as "
                                "there is space. Free some space now, and keep Tavelko running "
                                "until then."));
        } else if (step.startsWith(QLatin1String("uploads"))) {
            // The digits after the seven letters of "uploads" are the count, so uploads5 gives
            // five entries. Entry 1 is done, entry 2 is an error, and the rest have no status yet,
            // which the panel shows as Ready, Failed and Processing.
            QList<Upload> uploads;
            const int n = step.mid(7).toInt();
            for (int i = 0; i < n; ++i)
                uploads.append(Upload{QStringLiteral("job%1").arg(i),
                                      QStringLiteral("Meeting %1").arg(i), app.clock.t,
                                      i == 1   ? std::optional(QStringLiteral("done"))
                                      : i == 2 ? std::optional(QStringLiteral("error"))
                                               : std::nullopt});
            AppStateStage::setUploads(state, uploads);
        } else if (step == QLatin1String("update")) {
            updater.stage(Update{3,
                                 QStringLiteral("0.3.0"),
                                 QUrl(QStringLiteral("https://x")),
                                 QStringLiteral("Faster uploads"),
                                 {}},
                          false, std::nullopt);
        } else if (step == QLatin1String("package")) {
            package.emplace();
        } else if (step == QLatin1String("installing")) {
            // Stages the same update again with the second argument true, so the update step has
            // to come first; without it there would be no version to show.
            updater.stage(updater.available(), true, std::nullopt);
        } else if (step == QLatin1String("updateError")) {
            // An error with no update on offer. The update section must still appear, to carry the
            // message.
            updater.stage(std::nullopt, false, QStringLiteral("The download failed."));
        } else {
            // Catches a misspelled step in a table. QFAIL returns from apply() alone, so the test
            // is marked as failed while its caller carries on with the next step.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }

    // Looks a widget up by object name, the same names the tables use. Gives null when the panel
    // has no such child.
    QWidget* part(const QString& name) const { return panel.findChild<QWidget*>(name); }
    // Visibility is asked relative to the panel, so the answer also holds while the panel itself
    // is hidden. A widget that doesn't exist counts as not shown, which lets a table list recent2
    // as hidden whether or not the panel has created that row.
    bool shows(const QString& name) const {
        QWidget* w = part(name);
        return w && w->isVisibleTo(&panel);
    }
    // Every text the panel shows, in reading order.
    QStringList texts() const {
        QStringList out;
        for (QWidget* w : panel.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&panel)) continue;
            // A button adds both its text and its accessible name, so an expected text may match
            // either. That is how a row can ask for a name and its status in one string, such as
            // "Meeting 1 Ready".
            if (auto* t = qobject_cast<TextBlock*>(w))
                out << t->text();
            else if (auto* b = qobject_cast<QAbstractButton*>(w))
                out << b->text() << b->accessibleName();
        }
        return out;
    }
    template <typename T = QAbstractButton> T* button(const QString& name) const {
        return panel.findChild<T*>(name);
    }
};

// Clicks the button of the next modal alert whose text is label.
void answerAlert(const QString& label) {
    // Must be called before the click that opens the alert. The click doesn't return until the
    // alert is answered, so the zero timer is queued first and fires inside the alert's own event
    // loop. The label is captured by value because this function has returned by then.
    QTimer::singleShot(0, [label] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Discard this recording?"));
        QCOMPARE(box->informativeText(), QStringLiteral("This can't be undone."));
        const QList<QAbstractButton*> buttons = box->buttons();
        // The checks below fix the number and order of the buttons as well as their texts, so
        // Discard has to come first.
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->text(), QStringLiteral("Discard"));
        QCOMPARE(buttons[1]->text(), QStringLiteral("Keep recording"));
        if (label.isEmpty()) {
            box->reject(); // closed without choosing
            return;
        }
        for (QAbstractButton* b : buttons)
            if (b->text() == label) b->click();
    });
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the same name plus _data fills its
// table first. Every test that needs a panel builds its own Rig, so nothing carries over between
// rows except the pinned language.
class TestPanel final : public QObject {
    Q_OBJECT
  private slots:
    // The expected texts are in English, so the language is pinned for the whole run whatever the
    // system uses. Tests that switch to Chinese put it back.
    void initTestCase() { pinLanguage(false); }
    void cleanupTestCase() { pinLanguage(std::nullopt); }

    void states_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        QTest::addColumn<QStringList>("texts");
        // The four main sections, of which the panel shows one at a time.
        const QStringList mains{"signIn", "recording", "busy", "idle"};
        // Gives the main sections that must be hidden when those in keep are shown:
        // others({"idle"}) is signIn, recording and busy. Rows add their own names to this list.
        auto others = [&](const QStringList& keep) {
            QStringList out;
            for (const QString& m : mains)
                if (!keep.contains(m)) out << m;
            return out;
        };
        QTest::newRow("signed out")
            << QStringList{} << QStringList{"signIn", "signInButton"}
            << others({"signIn"}) +
                   QStringList{"account", "settings", "linkingHint", "pendingSignedOut",
                               "notice",  "update",   "recent"}
            << QStringList{"Sign in", "Open Tavelko", "Quit",
                           "Sign in and I'll offer to record your meetings. Recordings go to your "
                           "Tavelko account and turn into notes."};
        QTest::newRow("signing in")
            << QStringList{"linking"} << QStringList{"signIn", "linkingHint"}
            << QStringList{"pendingSignedOut"}
            << QStringList{"Finish in your browser…",
                           "Click Connect on the page, then allow it to open Tavelko."};
        // Signed out, the waiting recordings get their own line with other words than the
        // signed-in pendingLine, and uploads already made stay listed.
        QTest::newRow("signed out with pending, uploads kept")
            << QStringList{"pending2", "uploads2"}
            << QStringList{"signIn", "pendingSignedOut", "recent"}
            << QStringList{"settings", "pendingLine"}
            << QStringList{"2 recording(s) will upload after you sign in.", "Recent"};
        QTest::newRow("idle") << QStringList{"signedIn"}
                              << QStringList{"idle", "start", "settings", "account"}
                              << others({"idle"}) + QStringList{"offer",  "pendingLine",
                                                                "notice", "recent",
                                                                "update", "countdown"}
                              << QStringList{"Start recording",
                                             "ana@example.com ▾",
                                             "Offer to record meetings",
                                             "Also record system audio",
                                             "Other people in the call, even with headphones",
                                             "Only the meeting app's sound",
                                             "Music and other apps stay out",
                                             "Open at login",
                                             "Check recording setup…"};
        QTest::newRow("idle with pending")
            << QStringList{"signedIn", "pending2"} << QStringList{"idle", "start", "pendingLine"}
            << QStringList{"signIn"} << QStringList{"2 recording(s) not uploaded yet", "Retry"};
        // The offer takes the place of the Start button inside the idle section, so start is
        // hidden while idle stays.
        QTest::newRow("offer") << QStringList{"signedIn", "detected"}
                               << QStringList{"idle", "offer"} << QStringList{"start"}
                               << QStringList{"Zoom is using the microphone. Record it?", "Record",
                                              "Not now"};
        QTest::newRow("busy") << QStringList{"signedIn", "busy"} << QStringList{"busy"}
                              << others({"busy"}) << QStringList{"Preparing the recording…"};
        // With work in progress the offer has to wait: busy replaces the whole idle section, and
        // the offer is part of it.
        QTest::newRow("busy wins over detected")
            << QStringList{"signedIn", "detected", "busy"} << QStringList{"busy"}
            << QStringList{"idle", "offer"} << QStringList{"Preparing the recording…"};
        QTest::newRow("recording")
            << QStringList{"signedIn", "recording"} << QStringList{"recording", "stop", "discard"}
            << others({"recording"}) + QStringList{"countdown"}
            << QStringList{"Recording · Zoom", "12:34", "Stop and upload", "Discard", "Microphone"};
        // The recording is applied last, on top of both others, so this row fails if either of
        // them keeps its section.
        QTest::newRow("recording wins over busy and detected")
            << QStringList{"signedIn", "busy", "detected", "recording"} << QStringList{"recording"}
            << QStringList{"busy", "idle", "offer"} << QStringList{"Recording · Zoom"};
        QTest::newRow("ending") << QStringList{"signedIn", "recording", "ending"}
                                << QStringList{"recording", "countdown", "keep"} << QStringList{}
                                << QStringList{"Meeting seems over. Stopping in 01:59",
                                               "Keep recording"};
        QTest::newRow("ending past the deadline")
            << QStringList{"signedIn", "recording", "endingPast"} << QStringList{"countdown"}
            << QStringList{} << QStringList{"Meeting seems over. Stopping in 00:00"};
        QTest::newRow("idle with notice")
            << QStringList{"signedIn", "message"} << QStringList{"idle", "notice", "dismiss"}
            << QStringList{} << QStringList{"Something went wrong."};
        QTest::newRow("signed out with notice")
            << QStringList{"message"} << QStringList{"signIn", "notice"} << QStringList{}
            << QStringList{"Something went wrong."};
        QTest::newRow("no uploads") << QStringList{"signedIn", "uploads0"} << QStringList{}
                                    << QStringList{"recent"} << QStringList{};
        QTest::newRow("two uploads")
            << QStringList{"signedIn", "uploads2"} << QStringList{"recent", "recent0", "recent1"}
            << QStringList{"recent2"}
            << QStringList{"Recent", "Meeting 0 Processing", "Meeting 1 Ready"};
        // The list stops at three rows however many uploads there are. Entry 2, the failed one, is
        // the last that fits.
        QTest::newRow("five uploads, three shown")
            << QStringList{"signedIn", "uploads5"} << QStringList{"recent0", "recent1", "recent2"}
            << QStringList{} << QStringList{"Meeting 2 Failed"};
        QTest::newRow("update available")
            << QStringList{"signedIn", "update"} << QStringList{"update", "updateButton"}
            << QStringList{}
            << QStringList{"Version 0.3.0 is available", "Faster uploads", "Update"};
        // The package step precedes update so that the fake bundle is in place when the update is
        // staged. The release notes stay, but the button gives way to a sentence about the
        // system's updates.
        QTest::newRow("update through the system's software updates")
            << QStringList{"signedIn", "package", "update"} << QStringList{"update"}
            << QStringList{"updateButton"}
            << QStringList{"Tavelko 0.3.0 is out. It arrives with your system's software updates.",
                           "Faster uploads"};
        // While installing, the version line stays and the button goes, so the update can't be
        // started twice.
        QTest::newRow("update installing")
            << QStringList{"signedIn", "update", "installing"} << QStringList{"update"}
            << QStringList{"updateButton"} << QStringList{"Version 0.3.0 is available"};
        // Without signedIn, this row also shows that the update section doesn't depend on the
        // account.
        QTest::newRow("update error")
            << QStringList{"updateError"} << QStringList{"update", "signIn"}
            << QStringList{"updateButton"} << QStringList{"The download failed."};
        // The button stays visible during a recording; that it is also disabled is checked in
        // recordingDisablesUpdateAndCheck().
        QTest::newRow("recording with update")
            << QStringList{"signedIn", "recording", "update"}
            << QStringList{"update", "updateButton", "recording"} << QStringList{}
            << QStringList{"Version 0.3.0 is available"};
        QTest::newRow("empty e-mail") << QStringList{"noEmail"} << QStringList{"account"}
                                      << QStringList{} << QStringList{"Signed in ▾"};
    }

    // Applies a row's steps to a fresh rig and then checks, in this order, the panel's size, the
    // parts that must show, the parts that must not, and the texts. A row needn't list everything:
    // what it leaves out is not checked.
    void states() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        QFETCH(QStringList, texts);
        Rig rig;
        for (const QString& step : steps)
            rig.apply(step);
        QCOMPARE(rig.panel.width(), 320);
        // Sized when the state changed to what its sections need once their own layouts have
        // caught up, so no row is squeezed into the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(rig.panel.height(), rig.panel.layout()->totalHeightForWidth(320));
        for (const QString& name : shown) {
            // Checked apart from visibility so that a failure tells a missing or renamed widget
            // from one that is merely hidden.
            QVERIFY2(rig.part(name), qPrintable(name));
            QVERIFY2(rig.shows(name), qPrintable(name + QStringLiteral(" is hidden")));
        }
        for (const QString& name : hidden)
            QVERIFY2(!rig.shows(name), qPrintable(name + QStringLiteral(" is shown")));
        const QStringList all = rig.texts();
        for (const QString& text : texts)
            QVERIFY2(all.contains(text),
                     qPrintable(text + QStringLiteral(" not in ") + all.join(u'|')));
    }

    // From the keyboard: Tab reaches every control, each shows that it has the focus, and a
    // control that goes away with its state (Record, Stop) leaves the focus on the next state's
    // main action, never on a switch the next Space would flip.
    void keyboard() {
        REQUIRE_TESTENV();
        Rig rig;
        // Uploads and an offer on top of the signed-in state put many kinds of control on the
        // panel at once, which gives Tab more to visit.
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("uploads2"));
        rig.apply(QStringLiteral("detected"));
        rig.panel.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&rig.panel));
        rig.panel.setFocus(); // no control has it while the pictures without it are taken
        QHash<QWidget*, QImage> unfocused;
        for (QAbstractButton* b : rig.panel.findChildren<QAbstractButton*>()) {
            // Keeps the buttons Tab should reach, with a picture of each while unfocused. The map
            // serves twice: as the list to be reached and as the picture to compare with.
            if (b->isVisibleTo(&rig.panel) && (b->focusPolicy() & Qt::TabFocus))
                unfocused.insert(b, b->grab().toImage());
        }
        // A lower bound, so the loop below can't pass with next to nothing to visit.
        QVERIFY(unfocused.size() >= 8);
        QSet<QWidget*> reached;
        // One press more than there are controls. With n controls, n + 1 presses that land on
        // exactly n different widgets show that the chain has closed: a skipped control leaves the
        // set too small, and an extra stop makes it too large.
        for (qsizetype i = 0; i < unfocused.size() + 1; ++i) {
            // The first press goes to the panel if nothing has the focus yet; after that each key
            // goes to the control the previous Tab reached.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &rig.panel,
                            Qt::Key_Tab);
            QWidget* f = QApplication::focusWidget();
            QVERIFY(f && rig.panel.isAncestorOf(f));
            // Compares pictures, so any visible focus mark will do. A widget that isn't in the map
            // is compared with a null image and passes here, but then the count after the loop
            // gives it away.
            QVERIFY2(f->grab().toImage() != unfocused.value(f),
                     qPrintable(f->objectName() + QStringLiteral(" looks the same with focus")));
            reached.insert(f);
        }
        QCOMPARE(reached.size(), unfocused.size());

        // Presses a control as a keyboard user would, with the focus given for the Tab reason and
        // then Space. The control disappears with the state it changes, which is what puts the
        // focus to the test.
        const auto press = [&](const QString& name) {
            QWidget* b = rig.button(name);
            b->setFocus(Qt::TabFocusReason);
            QTest::keyClick(b, Qt::Key_Space);
        };
        press(QStringLiteral("offerRecord"));
        QTRY_COMPARE(QApplication::focusWidget(), rig.button(QStringLiteral("stop")));
        press(QStringLiteral("stop"));
        // Between Stop and Start the panel is busy finishing the recording, so this wait is longer
        // than the default.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), rig.button(QStringLiteral("start")),
                                  20000);
        press(QStringLiteral("start"));
        QTRY_COMPARE(QApplication::focusWidget(), rig.button(QStringLiteral("stop")));
        // Still on after three presses of Space, so none of them landed on the meeting switch.
        QVERIFY(rig.state.watchMeetings());
        // The state changes while the panel is closed (the tray's menu stops the recording):
        // the next opening has the focus on Start, not on the switch after Stop.
        rig.panel.hide();
        rig.state.stopRecording();
        // Start must be back before the panel opens again. Relative visibility works here even
        // though the panel is hidden.
        QTRY_VERIFY_WITH_TIMEOUT(rig.button(QStringLiteral("start"))->isVisibleTo(&rig.panel),
                                 20000);
        rig.panel.show();
        // Asks the panel and not the application: a window knows its focus child even before it
        // becomes the active window.
        QCOMPARE(rig.panel.focusWidget(), rig.button(QStringLiteral("start")));
    }

    // Text of 16 points in either language: every state of the panel and both cards lay out
    // with nothing on top of anything else and no word cut off; the panel grows with the text.
    void largeText_data() {
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QStringList>("steps");
        // Each list stacks the steps that fill one main section as far as possible, with notice,
        // uploads or update around it. Five lists in two languages give ten rows, named for
        // example "zh linking+pending2".
        const QList<QStringList> states{
            {"signedIn", "detected", "uploads3", "message"},
            {"signedIn", "recording", "ending", "update"},
            {"signedIn", "busy", "pending2"},
            {"signedIn", "busy", "longMessage", "uploads3"},
            {"linking", "pending2"},
        };
        for (const bool chinese : {false, true}) {
            for (const QStringList& steps : states)
                QTest::addRow("%s %s", chinese ? "zh" : "en", qPrintable(steps.join(u'+')))
                    << chinese << steps;
        }
    }
    void largeText() {
        QFETCH(bool, chinese);
        QFETCH(QStringList, steps);
        // Has to exist before the panel and the cards are built, so that they are laid out with
        // the large text, and before the steps run, since longMessage picks its language when it
        // is applied.
        const LayoutCheck::LargeText large(chinese);
        {
            // The inner block ends the rig, and with it the panel, before the cards are made.
            Rig rig;
            for (const QString& step : steps)
                rig.apply(step);
            rig.panel.refresh();
            const QStringList faults = LayoutCheck::faults(&rig.panel);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
            // Proves that the large text took effect: a panel still at its normal width would mean
            // the layout check had looked at ordinary text.
            QVERIFY(rig.panel.width() > Panel::panelWidth);
        }
        AskFloat ask(QStringLiteral("腾讯会议"), {}, {});
        // The same card with a disk space warning, the tallest content it is given here. tx()
        // picks the language that is pinned at this point.
        AskFloat warned(
            QStringLiteral("Zoom"), {}, {},
            tx("磁盘空间只够录不到一个小时（大约 12 分 5 秒）。腾出一些空间，免得录音中断。",
               "There is room for less than an hour of recording on this disk (about "
               "12 min 5 s). Free some space so the recording isn't cut short."));
        // Runs on the real clock, unlike the panel's countdown, with 95 s left so the deadline
        // doesn't pass during the check.
        EndingFloat ending(QStringLiteral("Microsoft Teams"),
                           QDateTime::currentDateTime().addSecs(95), {}, {});
        // The casts give the braces one common element type; the compiler can't deduce a list from
        // pointers to different card classes.
        for (FloatCard* card : {static_cast<FloatCard*>(&ask), static_cast<FloatCard*>(&warned),
                                static_cast<FloatCard*>(&ending)}) {
            card->show();
            // Fits the card to its text before it is checked, so that the faults found are those
            // of the final size.
            card->fit();
            const QStringList faults = LayoutCheck::faults(card);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        }
    }

    void recordingDisablesUpdateAndCheck() {
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("update"));
        // First shows that the button works while idle, so its being disabled later can be put
        // down to the recording.
        QVERIFY(rig.button(QStringLiteral("updateButton"))->isEnabled());
        QVERIFY(rig.button(QStringLiteral("updateButton"))->toolTip().isEmpty());
        QTest::mouseClick(rig.button(QStringLiteral("updateButton")), Qt::LeftButton);
        // Run from a build tree, the update opens its download in the browser.
        QTRY_COMPARE(rig.opened, QList<QUrl>{QUrl(QStringLiteral("https://x"))});
        rig.apply(QStringLiteral("recording"));
        // No new update is staged here; the change to recording alone has to refresh both buttons.
        QVERIFY(!rig.button(QStringLiteral("updateButton"))->isEnabled());
        QCOMPARE(rig.button(QStringLiteral("updateButton"))->toolTip(),
                 QStringLiteral("Finish recording first"));
        QVERIFY(!rig.button(QStringLiteral("check"))->isEnabled());
    }

    // The computer meter names the meeting app while the recording keeps only its sound. Once
    // the recorder falls back to all of it, the meter is the computer's again and the notice
    // says why, once.
    void computerSound_data() {
        QTest::addColumn<bool>("appAsked");
        // What the recorder really captures, as against appAsked, what was requested. The
        // interesting rows are those where the two differ: asked for the app, got Fallback.
        QTest::addColumn<ComputerMode>("mode");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("notice"); // empty: none
        QTest::newRow("all computer sound")
            << false << ComputerMode::All << "Computer audio" << QString();
        QTest::newRow("the app's sound") << true << ComputerMode::App << "Zoom audio" << QString();
        QTest::newRow("the app's sound not found")
            << true << ComputerMode::Fallback << "Computer audio"
            << "Recording all computer sound: couldn't find Zoom's own sound.";
        QTest::newRow("the app's sound not found, in Chinese")
            << true << ComputerMode::Fallback << "电脑声音"
            << "没找到 Zoom 自己的声音，改录电脑里的全部声音。";
        QTest::newRow("the app's sound, in Chinese")
            << true << ComputerMode::App << "Zoom 的声音" << QString();
    }
    void computerSound() {
        QFETCH(bool, appAsked);
        QFETCH(ComputerMode, mode);
        QFETCH(QString, label);
        QFETCH(QString, notice);
        // The row's name selects the language: names ending in "Chinese" run in Chinese. Renaming
        // such a row changes what it tests.
        const bool chinese = QString::fromUtf8(QTest::currentDataTag()).endsWith("Chinese");
        pinLanguage(chinese);
        // Restores English on every way out, including the early return of a failed QCOMPARE, so
        // that later tests find the language they expect.
        auto english = qScopeGuard([] { pinLanguage(false); });
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("recording"));
        // Gives the computer's sound a level and announces it by hand, as no audio is captured
        // here. The check for systemShown() below relies on this.
        rig.state.meter().system = 0.3f;
        emit rig.state.meter().changed();
        const MeetingTarget zoom{QStringLiteral("Zoom"), {AppProcess{100, "zoom", {}}}};
        // Without appAsked the target is the whole computer and carries no name, so the label has
        // no app to mention.
        AppStateStage::setComputer(
            rig.state, appAsked ? CaptureTarget::computer(zoom) : CaptureTarget::computer(), mode);
        // The notice about the fallback is checked after this tick, and a second tick further down
        // shows that it isn't repeated.
        rig.state.tick(); // the recording's one-second tick
        auto* meters = rig.panel.findChild<MeterRows*>();
        QVERIFY(meters && meters->systemShown());
        QCOMPARE(meters->systemLabel(), label);
        QCOMPARE(rig.state.message().value_or(QString()), notice);
        QCOMPARE(rig.shows(QStringLiteral("notice")), !notice.isEmpty());
        // Rows without a notice end here, because there is nothing to dismiss.
        if (notice.isEmpty()) return;
        QTest::mouseClick(rig.button(QStringLiteral("dismiss")), Qt::LeftButton);
        // The fallback still holds on this tick. The dismissed notice must stay away, or it would
        // come back every second.
        rig.state.tick();
        QCOMPARE(rig.state.message(), std::nullopt);
    }

    // A long application name gives way in the meter's label; what follows it stays whole.
    void longAppNameGivesWay() {
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("recording"));
        rig.state.meter().system = 0.3f;
        emit rig.state.meter().changed();
        const QString name = QStringLiteral("a meeting in Chromium on the second screen");
        // The label is read straight after this call, without a tick, so it has to follow the
        // change of target at once.
        AppStateStage::setComputer(rig.state, CaptureTarget::computer(MeetingTarget{name, {}}),
                                   ComputerMode::App);
        const QString label = rig.panel.findChild<MeterRows*>()->systemLabel();
        // The cut falls inside the name: its start is kept, then comes the ellipsis, and " audio"
        // remains whole. Cutting the finished label at its end would lose the word that says what
        // the meter measures.
        QVERIFY2(label.startsWith(QStringLiteral("a meeting")) && label.contains(u'…') &&
                     label.endsWith(QStringLiteral(" audio")),
                 qPrintable(label));
        QVERIFY(Style::textWidth(Style::caption(), label) <= MeterRows::maxLabelWidth);
    }

    void accountMenu() {
        Rig rig;
        rig.apply(QStringLiteral("noEmail"));
        auto* menu = rig.panel.findChild<QMenu*>();
        QVERIFY(menu);
        // Exactly two entries: a disabled line saying who is signed in, then Sign out. With no
        // e-mail the first reads "Signed in", without the arrow the account button has.
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Signed in"));
        QVERIFY(!menu->actions()[0]->isEnabled());
        QCOMPARE(menu->actions()[1]->text(), QStringLiteral("Sign out"));
        menu->actions()[1]->trigger();
        // Signing out takes effect within the click: the token is gone and the panel is back at
        // its sign-in section without waiting for events.
        QVERIFY(!rig.state.token());
        QVERIFY(rig.shows(QStringLiteral("signIn")));
        QVERIFY(!rig.shows(QStringLiteral("account")));
    }

    void signInOpensTheLinkingPage() {
        Rig rig;
        QTest::mouseClick(rig.button(QStringLiteral("signInButton")), Qt::LeftButton);
        QVERIFY(rig.state.linking());
        QCOMPARE(rig.opened, QList<QUrl>{Config::page(QStringLiteral("link-mac"))});
        QCOMPARE(rig.button(QStringLiteral("signInButton"))->text(),
                 QStringLiteral("Finish in your browser…"));
        // Pressing again opens the page again.
        QTest::mouseClick(rig.button(QStringLiteral("signInButton")), Qt::LeftButton);
        // So the button must stay enabled while linking, although its text has changed; someone
        // who closed the browser page could not get it back otherwise.
        QCOMPARE(rig.opened.size(), 2);
    }

    void controls() {
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("uploads2"));
        rig.apply(QStringLiteral("message"));
        // All four steps come first so that every control used below is on the panel at once. Each
        // click then checks the state behind it, not just the look of the control.
        rig.apply(QStringLiteral("detected"));

        QTest::mouseClick(rig.button(QStringLiteral("dismiss")), Qt::LeftButton);
        QVERIFY(!rig.state.message());

        QTest::mouseClick(rig.button(QStringLiteral("recent1")), Qt::LeftButton);
        QTest::mouseClick(rig.button(QStringLiteral("open")), Qt::LeftButton);
        // The list is compared in order: the upload row opens the page for its own job identifier,
        // then the general button opens the main page.
        QCOMPARE(rig.opened,
                 (QList<QUrl>{Config::page(QStringLiteral("job1")), Config::page(QString())}));

        QTest::mouseClick(rig.button(QStringLiteral("watchMeetings")), Qt::LeftButton);
        QVERIFY(!rig.state.watchMeetings());
        // Clicked while system audio is still on, because turning that off disables this switch.
        // The stored value is checked along with the state, so the choice has reached the
        // settings.
        QTest::mouseClick(rig.button(QStringLiteral("meetingAppOnly")), Qt::LeftButton);
        QVERIFY(rig.state.meetingAppOnly());
        QCOMPARE(rig.app.defaults->boolValue(QStringLiteral("meetingAppOnly")),
                 std::optional(true));
        QTest::mouseClick(rig.button(QStringLiteral("systemAudio")), Qt::LeftButton);
        QVERIFY(!rig.state.systemAudio());
        QCOMPARE(rig.app.defaults->boolValue(QStringLiteral("systemAudio")), std::optional(false));
        // Without the computer's sound the app's-sound switch is off limits, and keeps its value.
        QVERIFY(!rig.button(QStringLiteral("meetingAppOnly"))->isEnabled());
        // A click on the disabled switch must change nothing. Its value is kept so that the choice
        // is there again when system audio comes back.
        QTest::mouseClick(rig.button(QStringLiteral("meetingAppOnly")), Qt::LeftButton);
        QVERIFY(rig.state.meetingAppOnly());
        QVERIFY(rig.button(QStringLiteral("meetingAppOnly"))->isChecked());
        QTest::mouseClick(rig.button(QStringLiteral("launchAtLogin")), Qt::LeftButton);
        QVERIFY(rig.app.autostart->enabled);
        QVERIFY(rig.button(QStringLiteral("launchAtLogin"))->isChecked());
        // A failed change shows the real status and the failure as the notice.
        rig.app.autostart->failure = QStringLiteral("No autostart folder.");
        // Tries to turn it off, with the fake set to fail. The switch must go back to checked,
        // since the autostart entry is still there, and not show what was merely asked for.
        QTest::mouseClick(rig.button(QStringLiteral("launchAtLogin")), Qt::LeftButton);
        QVERIFY(rig.button(QStringLiteral("launchAtLogin"))->isChecked());
        QCOMPARE(rig.state.message(), std::optional(QStringLiteral("No autostart folder.")));

        int checks = 0;
        rig.panel.openSetupCheck = [&] { ++checks; };
        QTest::mouseClick(rig.button(QStringLiteral("check")), Qt::LeftButton);
        QCOMPARE(checks, 1);

        // "Not now" does more than clear the offer: it puts the app's identifier on the skipped
        // list. It comes last because it removes the offer section.
        QTest::mouseClick(rig.button(QStringLiteral("offerSkip")), Qt::LeftButton);
        QVERIFY(!rig.state.detected());
        QVERIFY(rig.state.skipped().contains(QStringLiteral("us.zoom.xos")));
    }

    // Follows one recording through its whole life by clicks: offer, recording, countdown, keep,
    // stop, finishing. Unlike the recording step, it has the application start the recorder
    // itself.
    void recordFromTheOffer() {
        REQUIRE_TESTENV();
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("detected"));
        QTest::mouseClick(rig.button(QStringLiteral("offerRecord")), Qt::LeftButton);
        QTRY_VERIFY(rig.state.recorder());
        // The recording remembers which app it was started for. The call to meetingEnded() below
        // passes the same key, and that is what starts the countdown.
        QCOMPARE(rig.state.recordingKey(), std::optional(QStringLiteral("us.zoom.xos")));
        QVERIFY(rig.shows(QStringLiteral("recording")));
        rig.state.meetingEnded(QStringLiteral("us.zoom.xos"));
        QVERIFY(rig.shows(QStringLiteral("countdown")));
        QTest::mouseClick(rig.button(QStringLiteral("keep")), Qt::LeftButton);
        // Keeping the recording clears the deadline itself and doesn't merely hide the countdown
        // line.
        QVERIFY(!rig.state.endingAt());
        QVERIFY(!rig.shows(QStringLiteral("countdown")));
        QTest::mouseClick(rig.button(QStringLiteral("stop")), Qt::LeftButton);
        // Stop releases the recorder at once and the rest goes on in the background, shown as
        // busy. The wait below lets that work end before the rig is destroyed.
        QVERIFY(!rig.state.recorder());
        QVERIFY(rig.shows(QStringLiteral("busy")));
        QTRY_VERIFY_WITH_TIMEOUT(rig.state.finishing() == 0, 20000);
    }

    void discardAlert_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("discarded");
        QTest::newRow("discard") << QStringLiteral("Discard") << true;
        QTest::newRow("keep recording") << QStringLiteral("Keep recording") << false;
        // An empty answer closes the alert without a choice, which must count as keeping the
        // recording.
        QTest::newRow("closed") << QString() << false;
    }
    void discardAlert() {
        QFETCH(QString, answer);
        QFETCH(bool, discarded);
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("recording"));
        // Taken before the click, because after a discard there is no recorder left to ask.
        const QString folder = rig.state.recorder()->folder();
        answerAlert(answer);
        QTest::mouseClick(rig.button(QStringLiteral("discard")), Qt::LeftButton);
        // The recorder and its folder share one fate: both gone after Discard, both still there
        // otherwise. In the latter case the rig's destructor discards them.
        QCOMPARE(!rig.state.recorder(), discarded);
        QCOMPARE(QDir(folder).exists(), !discarded);
    }

    void quitWhileRecordingWaitsThreeSeconds() {
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("recording"));
        // A copy of the rig's time before the click. That clock moves when the application sleeps
        // on it, so the three seconds can be measured exactly without waiting for them.
        const QDateTime before = rig.app.clock.t;
        QTest::mouseClick(rig.button(QStringLiteral("quit")), Qt::LeftButton);
        QVERIFY(!rig.state.recorder()); // stopped at once, finishing in the background
        // Quitting must not happen inside the click; the recording is given its time first.
        QCOMPARE(rig.terminated, 0);
        QTRY_COMPARE(rig.terminated, 1);
        QCOMPARE(before.msecsTo(rig.app.clock.t), 3000);
        // The application would have ended by now, but in the test the work goes on, so it has to
        // finish before the rig goes away.
        QTRY_VERIFY_WITH_TIMEOUT(rig.state.finishing() == 0, 20000);
    }

    void quitWhileIdleEndsAtOnce() {
        Rig rig;
        rig.apply(QStringLiteral("signedIn"));
        QTest::mouseClick(rig.button(QStringLiteral("quit")), Qt::LeftButton);
        QCOMPARE(rig.terminated, 1);
        // No sleep at all on the rig's clock: the wait is for recordings alone.
        QCOMPARE(rig.app.clock.sleeps, 0);
    }

    // Under the point where the tray host saw the click, inside the work area; at its top
    // right when the host gave no point. Never by the pointer.
    void placement_data() {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QPoint>("expected");
        // With a panel of 320 by 600, the icon's middle is (1700 + 1723) / 2 = 1711, and 1711 -
        // 160 puts the left edge at 1551. The icon ends at 2 + 24 = 26, and a gap of 4 gives the
        // top at 30.
        QTest::newRow("under the icon") << QRect(1700, 2, 24, 24) << QPoint(1551, 30);
        // Centred, the left edge would be 1909 - 160 = 1749, which runs off the screen, so it is
        // held at 1920 - 320 = 1600.
        QTest::newRow("icon at the right edge") << QRect(1900, 2, 20, 24) << QPoint(1600, 30);
        // No room below, so the panel goes above the icon: 1060 - 4 - 600 = 456.
        QTest::newRow("icon in a bottom panel") << QRect(1000, 1060, 24, 20) << QPoint(851, 456);
        // A single point: 12 + 1 + 4 = 17 lies inside the top bar, so the top is held at 30, where
        // the work area begins.
        QTest::newRow("click point in the top bar") << QRect(1200, 12, 1, 1) << QPoint(1040, 30);
        QTest::newRow("no point: top right") << QRect() << QPoint(1600, 30);
    }
    void placement() {
        QFETCH(QRect, anchor);
        QFETCH(QPoint, expected);
        // The work area starts at 30, below a top bar, so an icon in that bar lies outside it.
        const QRect area(0, 30, 1920, 1050);
        const QSize size(320, 600);
        const QPoint at = Panel::placement(size, anchor, area);
        QCOMPARE(at, expected);
        QVERIFY(area.contains(QRect(at, size)));
    }

    // Opened from an icon in a bottom bar, the drop-down ends just above the icon, also once
    // its content changed height while open.
    void dropDownStaysAtItsIcon() {
        Rig rig;
        // The rig has already shown the panel as a window; it is closed first so that popup() does
        // the opening.
        rig.panel.hide();
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // The icon sits 20 pixels above the bottom of the work area, leaving no room below it, so
        // the panel has to open upwards.
        const QRect icon(screen.center().x(), screen.bottom() - 20, 16, 16);
        rig.panel.popup(icon);
        QVERIFY(QTest::qWaitForWindowExposed(&rig.panel));
        // Where it was put and its size (the off-screen platform draws a frame around it that
        // the frameless drop-down has nowhere else).
        const auto ends = [&] { return rig.panel.pos().y() + rig.panel.height() + 4; };
        QCOMPARE(ends(), icon.top());
        const int before = rig.panel.height();
        rig.apply(QStringLiteral("signedIn"));
        rig.apply(QStringLiteral("recording"));
        // Makes sure the steps really changed the height; otherwise the last check would prove
        // nothing about staying in place.
        QVERIFY(rig.panel.height() != before);
        QCOMPARE(ends(), icon.top());
    }

    // The countdown line wraps anywhere but before its time, at every width, in both languages.
    void countdownKeepsItsTime_data() {
        QTest::addColumn<QString>("lead");
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("together"); // always on one line
        QTest::newRow("English") << "Meeting seems over. "
                                 << "Stopping in 01:55"
                                 << "Stopping in 01:55";
        QTest::newRow("Chinese") << "会议好像结束了，"
                                 << "01:55 后自动停止"
                                 << "，01:55";
    }
    void countdownKeepsItsTime() {
        QFETCH(QString, lead);
        QFETCH(QString, rest);
        QFETCH(QString, together);
        TextBlock block(Style::caption());
        // The offset counts characters in the joined string, so it is the length of the lead: 20
        // in English, 8 in Chinese. From there on the text has to stay on one line.
        block.setKeepTogetherFrom(lead.size());
        block.setText(lead + rest);
        // From the narrowest width that holds the end of the line whole to wider than the panel.
        const int narrowest = Style::textWidth(Style::caption(), lead.right(1) + rest) + 2;
        for (int width = narrowest; width <= 400; width += 3) {
            const QStringList lines = block.shownLines(width);
            QString shown = lines.join(QString()), whole = lead + rest;
            // Spaces are ignored, as a line break may swallow one; every other character must
            // still be there, in order.
            QVERIFY2(shown.remove(u' ') == whole.remove(u' '), qPrintable(lines.join('|')));
            QVERIFY2(std::any_of(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.contains(together); }),
                     qPrintable(lines.join('|')));
            // A line that starts with a digit would mean the text broke right before the time.
            for (const QString& line : lines)
                QVERIFY2(!line.front().isDigit(), qPrintable(line));
        }
    }
};

// Supplies main() with a QApplication and runs the slots of the class. The include after it brings
// in the code moc generates, needed because a class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestPanel)
#include "tst_panel.moc"
