// The onboarding window as a table of transitions, its welcome and done steps, and the
// installation check.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "platform/Autostart.h"
#include "platform/DefaultsKeys.h"
#include "support/AppRig.h"
#include "support/LayoutCheck.h"
#include "ui/Brand.h"
#include "ui/Check.h"
#include "ui/Floating.h"
#include "ui/Onboarding.h"
#include "ui/Panel.h"
#include "ui/PillButton.h"
#include "ui/TextBlock.h"

#include "update/Bundle.h"
#include "update/Updater.h"

#include <QCheckBox>
#include <QLabel>
#include <QScopeGuard>
#include <QScreen>
#include <QtTest>

using OnboardingSteps::Check;

namespace {

// Answers with whatever path and package flag the test sets, so the installation check can be run
// for places where the test binary does not live.
class FixedBundle final : public RunningBundle {
  public:
    QString where;
    bool package = false;
    QString path() const override { return where; }
    std::optional<QByteArray> requirement() const override { return std::nullopt; }
    bool fromPackage() const override { return package; }
    bool packageSourceConfigured() const override { return false; }
};

// The application rig with its state installed as the shared one, and an onboarding of its own.
struct Rig : AppRig {
    // Declared before the onboarding on purpose: members are built in order and destroyed in
    // reverse, so the shared state is in place before the window object exists and outlives it.
    const AppState::Scope stateInstalled = AppState::install(*state);
    Onboarding onboarding;

    // Time is faked for every rig; the login item flag is added only when a test wants opening at
    // login already switched on.
    explicit Rig(bool loginEnabled = false) : AppRig(fakeTime | (loginEnabled ? loginItem : 0u)) {}

    // Ask again after each show: showing a step replaces the view, and a pointer kept from before
    // goes stale once the deferred deletion runs.
    OnboardingView* view() const { return onboarding.view(); }
    // In the current step first: a replaced step lingers until its deferred deletion.
    template <typename T> T* find(const char* name) const {
        // The fallback to the whole view finds what lies outside the step's content. It also means
        // a name missing from the current step may match a leftover one.
        if (T* inStep = view()->content()->findChild<T*>(QLatin1String(name))) return inStep;
        return view()->findChild<T*>(QLatin1String(name));
    }
    // Clicks a visible button of the current step and lets the step change happen.
    void click(const char* name) const {
        auto* button = find<QAbstractButton>(name);
        // A failed check here returns from click() only, not from the calling test, which goes on
        // and then fails at its own checks.
        QVERIFY2(button && button->isVisible(), name);
        QTest::mouseClick(button, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    // A value that was never stored counts as not onboarded.
    bool onboarded() const { return Defaults::shared().boolValue(Keys::onboarded).value_or(false); }
};

} // namespace

class TestOnboarding final : public QObject {
    Q_OBJECT
  private slots:
    // The tests compare exact English strings, so the language must not depend on the machine.
    // Tests that change it put it back.
    void initTestCase() { pinLanguage(false); }

    void firstShowIsCentredOnWelcome() {
        Rig rig;
        rig.onboarding.show(OnboardingStep::welcome);
        QWidget* window = rig.onboarding.window();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->size(), QSize(460, 440));
        QVERIFY(!window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Centred up to the window frame's few pixels.
        const QPoint off = window->geometry().center() - area.center();
        // Both axes must be within 4 px, though the failure message prints only the horizontal
        // offset.
        QVERIFY2(qAbs(off.x()) <= 4 && qAbs(off.y()) <= 4, qPrintable(QString::number(off.x())));
        QCOMPARE(rig.view()->step(), OnboardingStep::welcome);
        QVERIFY(rig.find<QWidget>("signedOut")->isVisible());
        QCOMPARE(rig.find<QAbstractButton>("signIn")->text(), QStringLiteral("Sign in"));
        // The first step a capsule in the brand colour, the others grey dots: told by shape as
        // well as colour, and in words to a screen reader.
        QWidget* dotsView = rig.find<QWidget>("dots");
        const QImage dots = dotsView->grab().toImage();
        // The row of dots is taken as 40 px wide and centred. In an image 100 px wide x0 is 30,
        // and the samples fall at 33 and 43, both inside the capsule, then at 55 and 67, one in
        // each grey dot. These are image pixels, so the numbers hold at a device pixel ratio of 1.
        const int x0 = (dots.width() - 40) / 2;
        QCOMPARE(dots.pixelColor(x0 + 3, 3).rgb(), brand().rgb());
        QCOMPARE(dots.pixelColor(x0 + 13, 3).rgb(), brand().rgb());
        QVERIFY(dots.pixelColor(x0 + 25, 3).rgb() != brand().rgb());
        QVERIFY(dots.pixelColor(x0 + 37, 3).rgb() != brand().rgb());
        QCOMPARE(dotsView->accessibleName(), QStringLiteral("Step 1 of 3"));
    }

    void signInFromWelcome() {
        Rig rig;
        rig.onboarding.show(OnboardingStep::welcome);
        rig.click("signIn");
        // One click must both put the state into linking and open exactly one page; the step
        // itself stays on welcome, with its button and hint reworded.
        QVERIFY(rig.state->linking());
        QCOMPARE(rig.desktop->opened.size(), 1);
        QCOMPARE(rig.find<QAbstractButton>("signIn")->text(),
                 QStringLiteral("Finish in your browser…"));
        QCOMPARE(rig.find<QLabel>("signInHint")->text(),
                 QStringLiteral("Click Connect on the page, then allow it to open Tavelko."));
        // The token arriving while the welcome step is shown moves on by itself.
        AppStateStage::setToken(*rig.state, QStringLiteral("token"));
        QCoreApplication::processEvents();
        QCOMPARE(rig.view()->step(), OnboardingStep::check);
    }

    void alreadySignedIn_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("shown");
        QTest::newRow("email") << "ana@example.com"
                               << "Signed in as ana@example.com";
        // Without an address the text must end after "Signed in", with no dangling "as".
        QTest::newRow("no email") << ""
                                  << "Signed in";
    }
    void alreadySignedIn() {
        QFETCH(QString, email);
        QFETCH(QString, shown);
        Rig rig;
        // Token and email are set before the show, so the view starts out signed in. That is the
        // difference from signInFromWelcome, where the token arrives later and moves the step on.
        AppStateStage::setToken(*rig.state, QStringLiteral("token"));
        AppStateStage::setEmail(*rig.state, email);
        rig.onboarding.show(OnboardingStep::welcome);
        // A token present at the first show does not move on.
        emit rig.state->changed();
        QCoreApplication::processEvents();
        QCOMPARE(rig.view()->step(), OnboardingStep::welcome);
        QCOMPARE(rig.find<QLabel>("signedInText")->text(), shown);
        // Moving on from here takes the user's own click.
        rig.click("next");
        QCOMPARE(rig.view()->step(), OnboardingStep::check);
    }

    void forwardWithoutSigningIn() {
        Rig rig;
        rig.onboarding.show(OnboardingStep::welcome);
        // Both steps name their button "skip". The second click reaches the check step's button
        // because find() looks in the current content before the rest of the view.
        rig.click("skip"); // "Skip for now"
        QCOMPARE(rig.view()->step(), OnboardingStep::check);
        rig.click("skip"); // "Skip"
        QCOMPARE(rig.view()->step(), OnboardingStep::done);
        // Skipping through to the last step does not count as finishing: the flag is still unset
        // on arrival.
        QVERIFY(!rig.onboarded());
    }

    // The setup test's instruction is shown whole in the window, in both languages.
    void checkReadyTextShownWhole_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("English") << false;
        QTest::newRow("Chinese") << true;
    }
    void checkReadyTextShownWhole() {
        QFETCH(bool, chinese);
        pinLanguage(chinese);
        // A failing check returns early from the test, so the language is restored by a guard;
        // otherwise the tests after this one would run in Chinese.
        const auto english = qScopeGuard([] { pinLanguage(false); });
        Rig rig;
        rig.onboarding.show(OnboardingStep::check);
        QVERIFY(QTest::qWaitForWindowExposed(rig.onboarding.window()));
        auto* text = rig.find<QLabel>("readyText");
        QVERIFY(text && text->isVisible());
        // A wrapped label needs heightForWidth() of its actual width; any less cuts off the last
        // line. The check is retried because the layout may settle after the window is exposed.
        QTRY_VERIFY2(text->height() >= text->heightForWidth(text->width()),
                     qPrintable(QStringLiteral("%1 px shown of %2 needed")
                                    .arg(text->height())
                                    .arg(text->heightForWidth(text->width()))));
        QVERIFY(text->text().contains(chinese ? QStringLiteral("我会放几声提示音")
                                              : QStringLiteral("a few sounds")));
    }

    void checkFromThePanelReplacesTheStepInPlace() {
        Rig rig;
        rig.onboarding.show(OnboardingStep::welcome);
        QWidget* window = rig.onboarding.window();
        // Moved away from the centre first, so that a second show which centred the window again
        // would be noticed.
        window->move(120, 90);
        const QPoint where = window->pos();
        QPointer<OnboardingView> first = rig.view();
        rig.onboarding.show(OnboardingStep::check);
        QCOMPARE(rig.onboarding.window(), window);
        QCOMPARE(window->pos(), where);
        QVERIFY(rig.view() != first);
        QCOMPARE(rig.view()->step(), OnboardingStep::check);
        QVERIFY(qobject_cast<Check*>(rig.view()->content()));
        QCOMPARE(qobject_cast<Check*>(rig.view()->content())->phase(), Check::Phase::ready);
        // Deferred deletions are not run by a plain processEvents() at this level, so they are
        // sent explicitly. The QPointer then turns null, which proves the old view is freed and
        // not just hidden.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!first);
    }

    // From the keyboard: Space on a step's button moves on and leaves the focus on a button of
    // the new step (not the "Open at login" box), and Escape closes the window as its close
    // button does.
    void keyboard() {
        Rig rig;
        rig.onboarding.show(OnboardingStep::welcome);
        QWidget* window = rig.onboarding.window();
        // focusWidget() is null while no window of the application is active, so exposure alone
        // would not be enough here.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(QApplication::focusWidget(), rig.find<QWidget>("signIn"));
        // The same name twice: the first pass leaves welcome, the second leaves check. The button
        // is looked up anew in each pass because the earlier one belongs to a replaced step.
        for (const char* button : {"skip", "skip"}) {
            QWidget* b = rig.find<QWidget>(button);
            // Puts the focus on the very button that is about to go away, so the checks below show
            // that it was handed over to the new step.
            b->setFocus(Qt::TabFocusReason);
            QTest::keyClick(b, Qt::Key_Space);
            QCoreApplication::processEvents();
            QWidget* f = QApplication::focusWidget();
            QVERIFY(f && rig.view()->content()->isAncestorOf(f));
            // A check box also takes the focus and is a QAbstractButton, so the test asks for
            // PillButton to rule it out.
            QVERIFY2(qobject_cast<PillButton*>(f), f->metaObject()->className());
        }
        QCOMPARE(rig.view()->step(), OnboardingStep::done);
        QCOMPARE(QApplication::focusWidget(), rig.find<QWidget>("finish"));
        QCOMPARE(rig.find<QWidget>("dots")->accessibleName(), QStringLiteral("Step 3 of 3"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!window->isVisible());
        QVERIFY(!rig.onboarded());
    }

    // Text of 16 points in either language: each step's window grows to hold it, with nothing
    // cut off or on top of anything else.
    void largeText_data() {
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<int>("step");
        // Two languages times three steps give six rows. The step travels as an int and is cast
        // back in the test.
        for (const bool chinese : {false, true}) {
            for (const OnboardingStep step :
                 {OnboardingStep::welcome, OnboardingStep::check, OnboardingStep::done})
                QTest::addRow("%s %d", chinese ? "zh" : "en", int(step)) << chinese << int(step);
        }
    }
    void largeText() {
        QFETCH(bool, chinese);
        QFETCH(int, step);
        // Comes before the rig so that the language and text size hold while the view is built,
        // and until after it is destroyed.
        const LayoutCheck::LargeText large(chinese);
        Rig rig;
        rig.onboarding.show(OnboardingStep(step));
        QVERIFY(QTest::qWaitForWindowExposed(rig.onboarding.window()));
        // Delivers the pending layout requests now, so that the faults are looked for in the final
        // geometry.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QStringList faults = LayoutCheck::faults(rig.view());
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
        // Being wider than the usual width shows that the large text took effect; without this the
        // test could pass at the normal size. The window must then match the view exactly.
        QVERIFY(rig.onboarding.window()->width() > OnboardingView::viewWidth);
        QCOMPARE(rig.onboarding.window()->size(), rig.view()->size());
    }

    void closingOnDoneChangesNothing() {
        Rig rig(true);
        rig.onboarding.show(OnboardingStep::done);
        // Unchecking alone must do nothing yet: the choice is applied by the finish button, so
        // closing the window drops it and no autostart call is recorded.
        rig.find<QCheckBox>("atLogin")->setChecked(false);
        rig.onboarding.window()->close();
        QVERIFY(!rig.onboarding.window()->isVisible());
        QVERIFY(rig.onboarding.window()); // hidden, kept for the next show
        QVERIFY(!rig.onboarded());
        QVERIFY(rig.autostart->calls.isEmpty());
        // The next show reuses it with a fresh view: the box is checked again.
        rig.onboarding.show(OnboardingStep::done);
        // The unchecked box was never applied and is not remembered either.
        QVERIFY(rig.find<QCheckBox>("atLogin")->isChecked());
    }

    void doneRule_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("checked");
        // The calls expected on the login item, in order. Only a difference between its current
        // setting and the box makes one: on and unchecked gives {false}, off and checked gives
        // {true}, and the two rows that agree give none.
        QTest::addColumn<QList<bool>>("calls");
        QTest::newRow("on, kept") << true << true << QList<bool>{};
        QTest::newRow("on, unchecked") << true << false << QList<bool>{false};
        QTest::newRow("off, checked") << false << true << QList<bool>{true};
        QTest::newRow("off, unchecked") << false << false << QList<bool>{};
    }
    void doneRule() {
        QFETCH(bool, enabled);
        QFETCH(bool, checked);
        QFETCH(QList<bool>, calls);
        Rig rig(enabled);
        rig.onboarding.show(OnboardingStep::done);
        auto* box = rig.find<QCheckBox>("atLogin");
        // The box starts checked even when the login item is off, so a user who just clicks finish
        // turns it on.
        QVERIFY(box->isChecked());
        QCOMPARE(box->text(), QStringLiteral("Open at login"));
        box->setChecked(checked);
        rig.click("finish");
        QCOMPARE(rig.autostart->calls, calls);
        // Finishing sets the flag and hides the window whichever way the box was left.
        QVERIFY(rig.onboarded());
        QVERIFY(!rig.onboarding.window()->isVisible());
    }

    void doneShowsTheFourTips() {
        Rig rig;
        rig.onboarding.show(OnboardingStep::done);
        const QList<TextBlock*> tips = rig.view()->findChildren<TextBlock*>(QStringLiteral("tip"));
        QCOMPARE(tips.size(), 4);
        QCOMPARE(tips[1]->text(),
                 QStringLiteral("Recording stops and uploads 2 minutes after the meeting ends."));
    }

    void presenterAndPanelOpenTheirSteps() {
        Rig rig;
        // The panel's "Check recording setup…" asks the presenter for the check step.
        Updater updater;
        AppStateStage::setToken(*rig.state, QStringLiteral("token"));
        Panel panel(*rig.state, updater);
        auto* check = panel.findChild<QAbstractButton*>(QStringLiteral("check"));
        QVERIFY(check);
        panel.show();
        QTest::mouseClick(check, Qt::LeftButton);
        // The rig's presenter only records the step it was asked for, so this checks the panel's
        // request without opening a window.
        QCOMPARE(rig.presenter->onboardingStep, OnboardingStep::check);
        // The real presenter shows the onboarding window on the step asked for.
        Floating floating;
        // Works on the rig's own onboarding, so what it shows can be read through rig.onboarding.
        // The second request goes back from check to welcome: steps may be shown in either
        // direction.
        CardPresenter cards(floating, rig.onboarding);
        cards.showOnboarding(OnboardingStep::check);
        QCOMPARE(rig.onboarding.view()->step(), OnboardingStep::check);
        cards.showOnboarding(OnboardingStep::welcome);
        QCOMPARE(rig.onboarding.view()->step(), OnboardingStep::welcome);
        rig.onboarding.window()->close();
    }

    void installedProperly_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("package");
        QTest::addColumn<bool>("installed");
        // An empty XDG_DATA_HOME is treated like an unset one, and both fall back to .local/share
        // in the home folder. The expected path therefore follows the environment the test runs
        // in.
        const QString data = qEnvironmentVariableIsEmpty("XDG_DATA_HOME")
                                 ? QDir::homePath() + QStringLiteral("/.local/share")
                                 : qEnvironmentVariable("XDG_DATA_HOME");
        QTest::newRow("opt") << "/opt/Tavelko.app" << false << true;
        QTest::newRow("opt nested") << "/opt/apps/Tavelko.app" << false << true;
        QTest::newRow("data folder") << data + "/tavelko/Tavelko.app" << false << true;
        // Shares the beginning of the name with the data folder but is a different folder, as
        // "/optional" is to "/opt". A plain prefix comparison without the separator would wrongly
        // accept both.
        QTest::newRow("sibling") << data + "/tavelko2/Tavelko.app" << false << false;
        QTest::newRow("opt sibling") << "/optional/Tavelko.app" << false << false;
        QTest::newRow("build tree") << "/home/ana/src/tavelko/build/src" << false << false;
        QTest::newRow("empty") << "" << false << false;
        // This path is in neither accepted folder; coming from a package is what makes it count as
        // installed.
        QTest::newRow("package") << "/usr/bin" << true << true;
    }
    void installedProperly() {
        QFETCH(QString, path);
        QFETCH(bool, package);
        QFETCH(bool, installed);
        // Must be filled in before the rig shows the welcome step, which decides on the warning
        // from the same bundle.
        InstalledFake<RunningBundle, FixedBundle> bundle;
        bundle->where = path;
        bundle->package = package;
        QCOMPARE(Onboarding::installedProperly(), installed);
        {
            // The welcome step warns exactly when it is not installed properly.
            Rig rig;
            rig.onboarding.show(OnboardingStep::welcome);
            // Tests for existence, not visibility: when the installation is fine the warning must
            // not be in the view at all, not even hidden.
            QCOMPARE(rig.find<QWidget>("installWarning") != nullptr, !installed);
        }
    }
};

QTEST_MAIN(TestOnboarding)
#include "tst_onboarding.moc"
