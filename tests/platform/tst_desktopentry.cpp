// The desktop entries: the Exec argument every opener parses alike, the icon they name, and the
// whole path of a sign-in link from xdg-open (its generic opener, as on sway or any session
// without a detected desktop) through the entry scripts/install wrote to the running instance.
#include "app/UrlHandoff.h"
#include "platform/linux/XdgAutostart.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString dataHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString keyOf(const QString& entry, const QString& key) {
    for (const QString& line : entry.split(u'\n'))
        if (line.startsWith(key + u'=')) return line.mid(key.size() + 1);
    return {};
}

} // namespace

class TestDesktopEntry final : public QObject {
    Q_OBJECT
  private slots:
    void execArgument_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain path: no quotes")
            << QStringLiteral("/home/ann/.local/share/tavelko/Tavelko.app/bin/tavelko")
            << QStringLiteral("/home/ann/.local/share/tavelko/Tavelko.app/bin/tavelko");
        QTest::newRow("space") << QStringLiteral("/home/ann b/tavelko")
                               << QStringLiteral("\"/home/ann b/tavelko\"");
        QTest::newRow("percent doubled, unquoted")
            << QStringLiteral("/opt/100%/tavelko") << QStringLiteral("/opt/100%%/tavelko");
        QTest::newRow("quote, dollar, backtick, backslash escaped twice")
            << QStringLiteral("/a\"b$c`d\\e")
            << QStringLiteral("\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\"");
        QTest::newRow("parentheses")
            << QStringLiteral("/opt/x (1)/t") << QStringLiteral("\"/opt/x (1)/t\"");
        QTest::newRow("line break stays on the line")
            << QStringLiteral("/a\nb") << QStringLiteral("\"/a\\nb\"");
    }
    void execArgument() {
        QFETCH(QString, path);
        QFETCH(QString, written);
        QCOMPARE(XdgAutostart::execArgument(path), written);
    }

    void autostartEntryNamesIconAndPlainExec() {
        QTemporaryDir dir;
        XdgAutostart autostart(dir.path(), QStringLiteral("/opt/tavelko/bin/tavelko"));
        QCOMPARE(autostart.setEnabled(true), std::nullopt);
        const QString entry = readFile(autostart.entryPath());
        QCOMPARE(keyOf(entry, QStringLiteral("Exec")), QStringLiteral("/opt/tavelko/bin/tavelko"));
        QCOMPARE(keyOf(entry, QStringLiteral("Icon")), QStringLiteral("tavelko"));
        QVERIFY(autostart.isEnabled());
    }

    // scripts/install into this test's own folders, then a link through xdg-open's generic
    // opener reaches the running instance (this test).
    void installedEntryTakesLinksFromXdgOpen() {
        REQUIRE_TESTENV();
        if (!QFile::exists(binPath("tavelko")) || !QFile::exists(binPath("tavelko-release")))
            QSKIP("needs build/bin/tavelko and tavelko-release");
        if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
            QSKIP("needs xdg-utils (scripts/deps)");

        QProcess install;
        install.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        install.start(QStringLiteral(TAVELKO_SOURCE_DIR "/scripts/install"), {});
        QVERIFY(install.waitForFinished(120000));
        QCOMPARE(install.exitCode(), 0);

        const QString entry =
            readFile(dataHome() + QStringLiteral("/applications/tavelko.desktop"));
        QCOMPARE(keyOf(entry, QStringLiteral("Icon")), QStringLiteral("tavelko"));
        QCOMPARE(keyOf(entry, QStringLiteral("Exec")),
                 dataHome() + QStringLiteral("/tavelko/Tavelko.app/bin/tavelko %u"));
        const QString hicolor = dataHome() + QStringLiteral("/icons/hicolor/");
        QVERIFY(QFile::exists(hicolor + QStringLiteral("scalable/apps/tavelko.svg")));
        QVERIFY(QFile::exists(hicolor + QStringLiteral("symbolic/apps/tavelko-symbolic.svg")));
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QImage png(hicolor + QStringLiteral("%1x%1/apps/tavelko.png").arg(size));
            QCOMPARE(png.size(), QSize(size, size));
        }

        UrlHandoff instance;
        QStringList received;
        instance.onUrl = [&](const QString& url) { received << url; };
        QString error;
        QCOMPARE(instance.start({}, &error), UrlHandoff::Role::Running);

        const QString link = QStringLiteral("tavelko-helper://link?code=ABCD-1234");
        QProcess open;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No desktop detected: xdg-open takes its generic path, which looks the scheme's
        // handler up where a display exists (it only asks whether one is named).
        for (const char* name :
             {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
              "GNOME_DESKTOP_SESSION_ID", "DISPLAY", "BROWSER"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-test"));
        open.setProcessEnvironment(env);
        open.setProcessChannelMode(QProcess::ForwardedChannels);
        open.start(QStringLiteral("xdg-open"), {link});
        QVERIFY(open.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{link}, 20000);
        // It may have ended already while the link was awaited.
        QVERIFY(open.state() == QProcess::NotRunning || open.waitForFinished(20000));
        QCOMPARE(open.exitCode(), 0);
    }
};

int main(int argc, char** argv) {
    // The running instance's socket in a runtime folder of this test's own, inherited by the
    // installed program that xdg-open starts.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QCoreApplication app(argc, argv);
    TestDesktopEntry test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopentry.moc"
