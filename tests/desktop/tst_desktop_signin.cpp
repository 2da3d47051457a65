// ctest-sessions: xfce
// Signing in on a real XFCE desktop, as a new user does it: the application's first start shows
// the onboarding; its "Sign in" opens the reference service's link page in Chromium (the
// session's web browser, with a profile of the test's own); a click on Connect there hands the
// link to xdg-open, which starts the installed entry, which hands it to the running instance;
// the token lands in the keyring, and the onboarding moves to the setup check and is the
// active window. The application runs as its own process; the test reads the compositor, the
// keyring and the onboarding's step log. Screenshots go to the artefacts.
#include "Session.h"

#include "platform/Defaults.h"
#include "platform/SecretStore.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace {

bool writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QString dataHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}
QString configHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

// The application's own window: the window of process pid that the window manager manages.
std::optional<SessionWindow> windowOf(qint64 pid) {
    for (const SessionWindow& w : Session::windows())
        if (w.raw.value(QLatin1String("pid")).toInteger() == pid && !w.unmanaged) return w;
    return std::nullopt;
}

// The middle of the widest run of the brand's green inside rect on the screen: the one filled
// button of a step (the mark above it is narrower).
std::optional<QPoint> greenButton(const QImage& shot, const QRect& rect) {
    int best = 0;
    QPoint at;
    for (int y = rect.top(); y <= rect.bottom() && y < shot.height(); ++y) {
        int run = 0;
        for (int x = rect.left(); x <= rect.right() + 1; ++x) {
            const QColor c(x <= rect.right() && x < shot.width() ? shot.pixel(x, y) : 0);
            if (x <= rect.right() && c.green() - c.red() > 60 && c.green() - c.blue() > 20) {
                ++run;
                continue;
            }
            if (run > best) best = run, at = QPoint(x - run / 2, y);
            run = 0;
        }
    }
    if (best < 120) return std::nullopt;
    return at;
}

// The browser of this session: Chromium with a profile in dir, started by whoever opens a web
// address (XFCE's preferred web browser, and the default handler of http and https).
void installBrowser(const QString& dir, const QUrl& service) {
    const QString profile = dir + QStringLiteral("/chromium");
    const QString launcher = dir + QStringLiteral("/browser");
    QVERIFY(writeFile(launcher, QStringLiteral("#!/bin/sh\nexec chromium --user-data-dir='%1' "
                                               "--no-first-run --no-default-browser-check "
                                               "--password-store=basic --no-sandbox --disable-gpu "
                                               "--disable-sync --remote-debugging-port=0 "
                                               "--window-position=60,60 --window-size=900,640 "
                                               "\"$@\"\n")
                                    .arg(profile)
                                    .toUtf8()));
    QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The origin may hand tavelko-helper: links to the system without asking, as after the
    // user ticked "Always allow" once.
    const QString origin = service
                               .adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                         QUrl::RemoveFragment | QUrl::StripTrailingSlash)
                               .toString();
    const QJsonObject prefs{
        {QStringLiteral("protocol_handler"),
         QJsonObject{
             {QStringLiteral("allowed_origin_protocol_pairs"),
              QJsonObject{{origin, QJsonObject{{QStringLiteral("tavelko-helper"), true}}}}}}}};
    QVERIFY(
        writeFile(profile + QStringLiteral("/Default/Preferences"), QJsonDocument(prefs).toJson()));
    QVERIFY(writeFile(dataHome() + QStringLiteral("/applications/tavelko-test-browser.desktop"),
                      QStringLiteral("[Desktop Entry]\nType=Application\nName=Test browser\n"
                                     "Exec=%1 %u\nMimeType=x-scheme-handler/http;"
                                     "x-scheme-handler/https;text/html;\n")
                          .arg(launcher)
                          .toUtf8()));
    QVERIFY(writeFile(dataHome() + QStringLiteral("/xfce4/helpers/tavelko-test-browser.desktop"),
                      QStringLiteral("[Desktop Entry]\nVersion=1.0\nType=X-XFCE-Helper\n"
                                     "Name=Test browser\nX-XFCE-Category=WebBrowser\n"
                                     "X-XFCE-Commands=%1\nX-XFCE-CommandsWithParameter=%1 \"%s\"\n")
                          .arg(launcher)
                          .toUtf8()));
    QVERIFY(writeFile(configHome() + QStringLiteral("/xfce4/helpers.rc"),
                      "WebBrowser=tavelko-test-browser\n"));
}

// The application's entry, as scripts/install writes it, for its links.
void installEntry() {
    QVERIFY(writeFile(dataHome() + QStringLiteral("/applications/tavelko.desktop"),
                      QStringLiteral("[Desktop Entry]\nType=Application\nName=Tavelko\n"
                                     "Exec=%1 %u\nMimeType=x-scheme-handler/tavelko-helper;\n"
                                     "NoDisplay=true\n")
                          .arg(binPath("tavelko"))
                          .toUtf8()));
    QVERIFY(writeFile(configHome() + QStringLiteral("/mimeapps.list"),
                      "[Default Applications]\n"
                      "x-scheme-handler/tavelko-helper=tavelko.desktop\n"
                      "x-scheme-handler/http=tavelko-test-browser.desktop\n"
                      "x-scheme-handler/https=tavelko-test-browser.desktop\n"
                      "text/html=tavelko-test-browser.desktop\n"));
}

} // namespace

class TestDesktopSignIn final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        REQUIRE_SESSION();
        if (Session::kind() != QLatin1String("xfce")) QSKIP("the sign-in runs on XFCE");
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            QSKIP("needs chromium (scripts/deps)");
    }

    void signInThroughTheBrowser() {
        QElapsedTimer took;
        took.start();
        QTemporaryDir dir;
        ReferenceService service;
        QVERIFY(service.isRunning());
        // The application reads the service's address from the settings it shares with us.
        service.use(Defaults::shared());
        QVERIFY(Defaults::shared().sync());
        SecretStore::shared().clear();
        installBrowser(dir.path(), service.url());
        installEntry();

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("tavelko.onboarding.debug=true"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray log;
        connect(&app, &QProcess::readyRead, this, [&] { log += app.readAll(); });
        app.start(binPath("tavelko"), {});
        QVERIFY(app.waitForStarted());
        const auto end = qScopeGuard([&] {
            app.terminate();
            if (!app.waitForFinished(5000)) app.kill();
            // The browser and whatever it started, before their folder goes.
            QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-f"), dir.path()});
            (void)QTest::qWaitFor(
                [&] {
                    return QProcess::execute(QStringLiteral("pgrep"),
                                             {QStringLiteral("-f"), dir.path()}) != 0;
                },
                5000);
            qInfo("sign-in: %lld ms; application said:\n%s", took.elapsed(), log.constData());
        });

        // First start: the onboarding's welcome, with its one green button, "Sign in".
        std::optional<SessionWindow> onboarding;
        QTRY_VERIFY_WITH_TIMEOUT((onboarding = windowOf(app.processId())).has_value(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("step welcome"), 5000);
        std::optional<QPoint> signIn;
        QTRY_VERIFY_WITH_TIMEOUT(
            (signIn =
                 greenButton(Session::screenshot(QStringLiteral("signin-welcome")),
                             onboarding->rect.adjusted(0, onboarding->rect.height() / 2, 0, 0)))
                .has_value(),
            5000);
        Session::click(*signIn);

        // The link page in the browser; Connect clicked as the user would.
        const QString profile = dir.path() + QStringLiteral("/chromium");
        const auto page = [&](const QString& js) {
            return Session::helper(
                {QStringLiteral("devtools"), profile, QStringLiteral("link-mac"), js});
        };
        QTRY_VERIFY_WITH_TIMEOUT(page(QStringLiteral("!!document.querySelector('main button')"))
                                         .value_or(QString())
                                         .trimmed() == QLatin1String("true"),
                                 30000);
        Session::screenshot(QStringLiteral("signin-browser"));
        QVERIFY(page(QStringLiteral("document.querySelector('main button').click(); true")));

        // The link went through xdg-open to the running instance: the token in the keyring, the
        // onboarding on the check step and in front of the browser.
        QTRY_VERIFY_WITH_TIMEOUT(SecretStore::shared().read().has_value(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("step check"), 10000);
        std::optional<SessionWindow> front;
        QTRY_VERIFY_WITH_TIMEOUT((front = windowOf(app.processId())) && front->focused, 10000);
        Session::screenshot(QStringLiteral("signin-done"));
        QCOMPARE(app.state(), QProcess::Running);
    }
};

QTEST_MAIN(TestDesktopSignIn)

#include "tst_desktop_signin.moc"
