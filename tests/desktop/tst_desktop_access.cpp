// ctest-sessions: xfce
// What a screen reader finds of Tavelko on a real XFCE session: the tree it reads over AT-SPI,
// taken by a process of its own (tavelko-atspi-dump, tests/tools/atspidump.cpp) from this test
// process, for the panel in each state, both cards and each onboarding step, in English and in
// Chinese. Tavelko starts before any screen reader (it opens at login), so the session's
// accessibility status says "no screen reader" until the views exist; the screen reader starts
// later and must still find them. On every shown node: each button, check box and window has a
// name a voice can read, and every text the view shows is some node's name, description or
// text; a card is announced as a notification or alert; the level meters are values that follow
// the meter; the onboarding says which step of how many it is.
#include "DesktopApp.h"
#include "Session.h"

#include "app/AppStateStage.h"
#include "audio/Meter.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "common/Text.h"
#include "support/Fakes.h"
#include "ui/Accessible.h"
#include "ui/Floating.h"
#include "ui/Onboarding.h"
#include "ui/TextBlock.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QRegularExpression>
#include <QTextDocument>
#include <QtTest>
#include <algorithm>

namespace {

// Whether the session said "no screen reader" before the QApplication was made (main).
bool quietAtStart = false;

// Sets one property of the accessibility bus launcher's status on the session bus (org.a11y.Status
// of org.a11y.Bus: IsEnabled, ScreenReaderEnabled; what a screen reader sets when it starts) and
// reads it back. dbus-send, because main() needs it before there is a QApplication; the
// launcher never calls back into this process, so the short block is harmless.
bool setStatus(const QString& property, bool on) {
    const auto send = [](const QStringList& call) {
        QProcess p;
        p.start(QStringLiteral("dbus-send"),
                QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply=literal"),
                            QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                            QStringLiteral("org.freedesktop.DBus.Properties.") + call[0],
                            QStringLiteral("string:org.a11y.Status"),
                            QStringLiteral("string:") + call[1]} +
                    call.mid(2));
        return p.waitForFinished(5000) && p.exitCode() == 0
                   ? QString::fromUtf8(p.readAllStandardOutput())
                   : QString();
    };
    const QString value = on ? QStringLiteral("true") : QStringLiteral("false");
    send({QStringLiteral("Set"), property, QStringLiteral("variant:boolean:") + value});
    return send({QStringLiteral("Get"), property}).contains(QStringLiteral("boolean ") + value);
}

// Runs tavelko-atspi-dump on this process to its end. Qt's bridge answers it on this thread:
// the wait turns the event loop (QTRY_), never blocks it.
void runDump(QProcess& dump) {
    dump.start(QStringLiteral(TAVELKO_BIN_DIR "/../tests/tavelko-atspi-dump"),
               {QStringLiteral("--pid"), QString::number(QCoreApplication::applicationPid())});
    QTRY_VERIFY_WITH_TIMEOUT(dump.state() == QProcess::NotRunning, 60000);
}

// The tree as a screen reader reads it now.
void readTree(QJsonObject& tree) {
    QProcess dump;
    runDump(dump);
    if (QTest::currentTestFailed()) return;
    const QByteArray json = dump.readAllStandardOutput();
    tree = QJsonDocument::fromJson(json).object();
    QVERIFY2(
        dump.exitCode() == 0 && !tree.isEmpty(),
        qPrintable(QStringLiteral("no tree: ") + QString::fromUtf8(dump.readAllStandardError())));
    // Kept with the session's pictures, named after the test and its row.
    const QString artefacts = qEnvironmentVariable("TAVELKO_ARTEFACTS");
    if (artefacts.isEmpty()) return;
    QString name = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* row = QTest::currentDataTag()) name += u'-' + QString::fromUtf8(row);
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]+")), QStringLiteral("_"));
    QDir().mkpath(artefacts);
    QFile file(artefacts + QStringLiteral("/atspi-") + name + QStringLiteral(".json"));
    if (file.open(QIODevice::WriteOnly)) file.write(json);
}

struct Node {
    QJsonObject o;
    QString where; // from the application down to the node, for failure messages
    QString role() const { return o.value(QStringLiteral("role")).toString(); }
    QString name() const { return o.value(QStringLiteral("name")).toString(); }
    QString says() const {
        return name() + u'\n' + o.value(QStringLiteral("description")).toString() + u'\n' +
               o.value(QStringLiteral("text")).toString();
    }
    bool has(const char* state) const {
        return o.value(QStringLiteral("states")).toArray().contains(QLatin1String(state));
    }
    bool isValue() const {
        return o.value(QStringLiteral("interfaces"))
            .toArray()
            .contains(QLatin1String("org.a11y.atspi.Value"));
    }
};

QString label(const QJsonObject& o) {
    return QStringLiteral("%1 \"%2\"")
        .arg(o.value(QStringLiteral("role")).toString(),
             o.value(QStringLiteral("name")).toString());
}

// The shown nodes of tree, each with the way to it.
QList<Node> shown(const QJsonObject& tree, const QString& above = {}) {
    QList<Node> out;
    const Node n{tree, above.isEmpty() ? label(tree) : above + QStringLiteral(" > ") + label(tree)};
    if (n.has("showing")) out.append(n);
    for (const QJsonValue c : tree.value(QStringLiteral("children")).toArray())
        out += shown(c.toObject(), n.where);
    return out;
}

QString listed(const QList<Node>& nodes) {
    QStringList out;
    for (const Node& n : nodes)
        out << n.where;
    return out.join(u'\n');
}

// The texts window shows now: its text blocks' and labels' (rich text as read aloud: plain).
QStringList textsOf(QWidget* window) {
    QStringList out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        QString t;
        if (auto* block = qobject_cast<TextBlock*>(w)) t = block->text();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            t = l->text();
            if (l->textFormat() == Qt::RichText ||
                (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(t))) {
                QTextDocument doc;
                doc.setHtml(t);
                t = doc.toPlainText();
            }
        }
        if (!t.trimmed().isEmpty()) out << t;
    }
    return out;
}

// Every shown button, check box and window has a name with a letter (a symbol alone, "▾" or
// "×", says nothing read aloud), and every text in texts is some shown node's.
void checkNamesAndTexts(const QJsonObject& tree, const QStringList& texts) {
    static const QStringList windows = {QStringLiteral("window"), QStringLiteral("frame"),
                                        QStringLiteral("dialog")};
    static const QStringList named =
        QStringList{QStringLiteral("push button"), QStringLiteral("check box")} + windows;
    // Each window is one to a screen reader, not a filler it skips over.
    for (const QJsonValue& child : tree.value(QStringLiteral("children")).toArray()) {
        const QJsonObject w = child.toObject();
        if (!w.value(QStringLiteral("states")).toArray().contains(QStringLiteral("showing")))
            continue;
        const QString role = w.value(QStringLiteral("role")).toString();
        QVERIFY2(windows.contains(role),
                 qPrintable(QStringLiteral("a window that is a %1: \"%2\"")
                                .arg(role, w.value(QStringLiteral("name")).toString())));
    }
    const QList<Node> nodes = shown(tree);
    QVERIFY2(!nodes.isEmpty(), "nothing shows");
    for (const Node& n : nodes) {
        if (!named.contains(n.role())) continue;
        const QString name = n.name();
        QVERIFY2(std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetter(); }),
                 qPrintable(QStringLiteral("no readable name: ") + n.where));
    }
    QVERIFY2(!texts.isEmpty(), "the view shows no text");
    for (const QString& t : texts)
        QVERIFY2(std::any_of(nodes.begin(), nodes.end(),
                             [&](const Node& n) { return n.says().contains(t); }),
                 qPrintable(QStringLiteral("\"%1\" shows but no node says it; the shown nodes:\n%2")
                                .arg(t, listed(nodes))));
}

// The application's panel in state, as the application state's flows would leave it, shown
// over a clock that stands still: a countdown reads the same in the view and in the dump.
struct ShownPanel {
    ClockScope clock;
    App app;

    explicit ShownPanel(const QString& state) {
        AppState& s = app.state;
        if (state == QLatin1String("offer"))
            AppStateStage::setDetected(
                s, AppState::Detected{QStringLiteral("us.zoom.xos"), QStringLiteral("Zoom")});
        if (state == QLatin1String("recording") || state == QLatin1String("ending")) {
            AppStateStage::setRecorder(s, std::make_shared<Recorder>());
            AppStateStage::setMeetingName(s, QStringLiteral("Zoom"));
            AppStateStage::setElapsed(s, 754.9);
        }
        if (state == QLatin1String("ending"))
            AppStateStage::setEndingAt(s, Clock::shared().now().addSecs(120));
        if (state == QLatin1String("notice"))
            s.setMessage(tx("上传失败，稍后会再试。", "The upload failed; it will try again."));
        if (state == QLatin1String("signed out")) AppStateStage::setToken(s, std::nullopt);
        app.panel.popup(QRect());
    }
    ~ShownPanel() {
        app.panel.hide();
        if (app.state.recorder()) app.state.discardRecording();
    }
};

} // namespace

class TestDesktopAccess final : public QObject {
    Q_OBJECT

    static void rowsInBothLanguages(const char* state) {
        QTest::addRow("%s, English", state) << QString::fromLatin1(state) << false;
        QTest::addRow("%s, Chinese", state) << QString::fromLatin1(state) << true;
    }

  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        pinLanguage(false);
        QVERIFY2(quietAtStart, "the session's accessibility status did not say \"no screen "
                               "reader\" before the application started");
        // A screen reader starts now, long after the application.
        QVERIFY(setStatus(QStringLiteral("ScreenReaderEnabled"), true));
        // It finds the application once the bridge has registered it, on its own schedule.
        const QDeadlineTimer deadline(15000);
        for (;;) {
            QProcess dump;
            runDump(dump);
            if (QTest::currentTestFailed() || dump.exitCode() == 0) return;
            QVERIFY2(!deadline.hasExpired(),
                     qPrintable(QStringLiteral("a screen reader started after the application "
                                               "does not find it: ") +
                                QString::fromUtf8(dump.readAllStandardError())));
            QTest::qWait(250);
        }
    }

    void panelIsNamedAndSaysWhatItShows_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("chinese");
        for (const char* state : {"idle", "offer", "recording", "ending", "notice", "signed out"})
            rowsInBothLanguages(state);
    }
    void panelIsNamedAndSaysWhatItShows() {
        QFETCH(QString, state);
        QFETCH(bool, chinese);
        pinLanguage(chinese);
        ShownPanel panel(state);
        QVERIFY(QTest::qWaitForWindowExposed(&panel.app.panel));
        QJsonObject tree;
        readTree(tree);
        if (QTest::currentTestFailed()) return;
        checkNamesAndTexts(tree, textsOf(&panel.app.panel));
    }

    // The levels are values a screen reader reads, and they follow the meter.
    void levelMetersFollowTheMeter() {
        pinLanguage(false);
        ShownPanel panel(QStringLiteral("recording"));
        QVERIFY(QTest::qWaitForWindowExposed(&panel.app.panel));
        // The values of the shown levels, "0, 0".
        const auto levels = [](const QJsonObject& tree) {
            QStringList out;
            for (const Node& n : shown(tree))
                if (n.isValue())
                    out << QString::number(n.o.value(QStringLiteral("value")).toDouble());
            return out.join(QStringLiteral(", "));
        };
        QJsonObject tree;
        readTree(tree);
        if (QTest::currentTestFailed()) return;
        const QString before = levels(tree);
        QVERIFY2(!before.isEmpty(), qPrintable(QStringLiteral("no level among the shown nodes:\n") +
                                               listed(shown(tree))));

        Meter& meter = panel.app.state.meter();
        meter.mic = meter.mic < 0.5f ? 0.8f : 0.2f;
        emit meter.changed();
        // The bar animates, and tells of changes at most once a second.
        const QDeadlineTimer deadline(5000);
        QString after = before;
        while (after == before && !deadline.hasExpired()) {
            QTest::qWait(500);
            readTree(tree);
            if (QTest::currentTestFailed()) return;
            after = levels(tree);
        }
        QVERIFY2(
            after != before,
            qPrintable(
                QStringLiteral("the levels stayed at %1 after the meter changed").arg(before)));
    }

    void cardIsNotificationThatSaysItsTexts_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("chinese");
        rowsInBothLanguages("offer");
        rowsInBothLanguages("ending");
    }
    void cardIsNotificationThatSaysItsTexts() {
        QFETCH(QString, state);
        QFETCH(bool, chinese);
        pinLanguage(chinese);
        ClockScope clock;
        Floating floating;
        if (state == QLatin1String("offer"))
            floating.show(new AskFloat(
                QStringLiteral("Zoom"), [] {}, [] {}));
        else
            floating.show(new EndingFloat(QStringLiteral("Zoom"),
                                          Clock::shared().now().addSecs(120), {}, {}));
        const auto hide = qScopeGuard([&] { floating.hide(); });
        QVERIFY(QTest::qWaitForWindowExposed(floating.window()));
        const auto* card = static_cast<FloatCard*>(floating.card());
        const QStringList texts = textsOf(floating.window());
        QVERIFY2(texts.contains(card->title()) && texts.contains(card->detail()),
                 qPrintable(texts.join(u'\n')));
        QJsonObject tree;
        readTree(tree);
        if (QTest::currentTestFailed()) return;
        checkNamesAndTexts(tree, texts);
        const QList<Node> nodes = shown(tree);
        QVERIFY2(std::any_of(nodes.begin(), nodes.end(),
                             [](const Node& n) {
                                 return n.role() == QLatin1String("notification") ||
                                        n.role() == QLatin1String("alert");
                             }),
                 qPrintable(QStringLiteral("no notification or alert among the shown nodes:\n") +
                            listed(nodes)));
    }

    void onboardingStepIsNamedAndCounted_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("chinese");
        for (const char* step : {"welcome", "check", "done"})
            rowsInBothLanguages(step);
    }
    void onboardingStepIsNamedAndCounted() {
        QFETCH(QString, state);
        QFETCH(bool, chinese);
        pinLanguage(chinese);
        AppRig rig;
        const AppState::Scope installed = AppState::install(*rig.state);
        Onboarding onboarding;
        const OnboardingStep step = state == QLatin1String("welcome") ? OnboardingStep::welcome
                                    : state == QLatin1String("check") ? OnboardingStep::check
                                                                      : OnboardingStep::done;
        onboarding.show(step);
        const auto hide = qScopeGuard([&] { onboarding.window()->hide(); });
        QVERIFY(QTest::qWaitForWindowExposed(onboarding.window()));
        QJsonObject tree;
        readTree(tree);
        if (QTest::currentTestFailed()) return;
        checkNamesAndTexts(tree, textsOf(onboarding.window()));
        if (step != OnboardingStep::check) return;
        // "Step 2 of 3", in whichever words: a name with the numbers 2 and 3.
        const QList<Node> nodes = shown(tree);
        QVERIFY2(
            std::any_of(nodes.begin(), nodes.end(),
                        [](const Node& n) {
                            QStringList numbers;
                            for (const auto& m :
                                 QRegularExpression(QStringLiteral("\\d+")).globalMatch(n.name()))
                                numbers << m.captured();
                            return numbers.contains(QStringLiteral("2")) &&
                                   numbers.contains(QStringLiteral("3"));
                        }),
            qPrintable(QStringLiteral("no node says which step of how many this is:\n") +
                       listed(nodes)));
    }
};

int main(int argc, char** argv) {
    // Before the QApplication, as at login: no screen reader runs yet (only inside a session of
    // the test environment: never the status of the user's own session).
    if (Session::unavailable().isEmpty())
        quietAtStart = setStatus(QStringLiteral("IsEnabled"), false) &&
                       setStatus(QStringLiteral("ScreenReaderEnabled"), false);
    Accessible::enableBridge();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // What QGuiApplication::exec() does first, which QTest::qExec never calls: it makes Qt's
    // bridge and registers the application, before any window shows.
    QAccessible::setRootObject(&app);
    TestDesktopAccess test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_access.moc"
