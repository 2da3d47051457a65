// The relaunch script and "--selftest-update" end to end: the real program, installed as a
// signed bundle in a private Applications folder, finds a newer release on the reference
// service, verifies it, quits, and the script swaps it in and starts it.
#include "ReleaseFixture.h"

#include "service/Config.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"
#include "update/Install.h"

#include <QProcess>
#include <QtTest>

namespace {

// A pid that no longer runs.
qint64 endedPid() {
    QProcess p;
    p.start("/bin/true", QStringList{});
    p.waitForFinished();
    return p.processId() > 0 ? p.processId() : 999999;
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A program that writes its own path and its version into report when started.
QByteArray reportingProgram(const QString& report, const char* version) {
    // "$0" is the path the program was started by, so the report shows where a version ran from as
    // well as which one it was. The report path is put in single quotes and must not contain one.
    return "#!/bin/sh\nprintf '%s %s\\n' \"$0\" '" + QByteArray(version) + "' > '" +
           QFile::encodeName(report) + "'\n";
}

} // namespace

// Tests the script alone, with small shell programs as the two versions, and then the real program
// as a child process judged by its standard output and exit status. Status 1 goes with "no update"
// and 2 with a failed update; 0 with no output means the program quit and left the rest to the
// script.
class TestUpdateRelaunch final : public QObject {
    Q_OBJECT

    // A private user for the program: its own settings, data and cache folders.
    struct User {
        // The folders below all lie in root, which is deleted with the User, so the User has to
        // outlive whatever was started from it.
        QTemporaryDir root;
        QString data() const { return root.filePath("data"); }
        QString installed() const { return data() + "/tavelko/Tavelko.app"; }
        QProcessEnvironment environment() const {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", root.filePath("home"));
            env.insert("XDG_CONFIG_HOME", root.filePath("config"));
            env.insert("XDG_DATA_HOME", data());
            env.insert("XDG_CACHE_HOME", root.filePath("cache"));
            env.insert("LANG", "C.UTF-8");
            // LC_ALL and LC_MESSAGES take precedence over LANG, and LANGUAGE can redirect
            // translations. Left in place, they could bring back the tester's language, and the
            // expected English output would not match.
            env.remove("LANGUAGE");
            env.remove("LC_ALL");
            env.remove("LC_MESSAGES");
            return env;
        }
        bool useServer(const QUrl& server) const {
            return release::writeFile(
                root.filePath("config/tavelko/defaults.json"),
                QJsonDocument(QJsonObject{{"server", server.toString()}}).toJson());
        }
        // The program built beside the tests, installed as a bundle signed by key.
        bool install(const release::Key& key) const {
            // QFile::copy neither creates folders nor replaces a file, so bin has to exist first,
            // and a second install for the same User returns false.
            if (!QDir().mkpath(installed() + "/bin") ||
                !QFile::copy(binPath("tavelko"), installed() + "/bin/tavelko") ||
                !release::writeFile(installed() + "/share/tavelko/version", "old"))
                return false;
            ::chmod(QFile::encodeName(installed() + "/bin/tavelko").constData(), 0755);
            // Signing comes last because the signature covers contents and modes. Signed as
            // Config::build(), the bundle is older than a release published as Config::build() +
            // 1.
            return release::sign(installed(), key, Config::build());
        }
        struct Run {
            // Stays -1 when the program could not be started, ran out of time or crashed; no
            // normal exit gives that value.
            int status = -1;
            QByteArray output;
        };
        Run selfTestUpdate(const QString& program) const {
            QProcess p;
            p.setProcessEnvironment(environment());
            p.setProcessChannelMode(QProcess::SeparateChannels);
            p.start(program, {"--selftest-update"});
            if (!p.waitForFinished(120000)) {
                p.kill();
                p.waitForFinished();
                return {};
            }
            return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                    p.readAllStandardOutput()};
        }
    };

  private slots:
    void initTestCase() { pinLanguage(false); }

    // The script keeps the running version when the new one cannot be moved in, and always
    // starts whatever is in place.
    void scriptSwapsOrRestores_data() {
        QTest::addColumn<bool>("newPresent");
        QTest::addColumn<QByteArray>("started");
        QTest::newRow("swap") << true << QByteArray("new");
        QTest::newRow("new version missing") << false << QByteArray("old");
    }
    void scriptSwapsOrRestores() {
        QFETCH(bool, newPresent);
        QFETCH(QByteArray, started);
        QTemporaryDir dir;
        // Paths with blanks and quotes: they reach the script only as arguments.
        const QString app = dir.filePath("Apps 'x'/Tavelko.app");
        const QString next = dir.filePath("work \"y\"/Tavelko.app");
        const QString report = dir.filePath("report");
        QVERIFY(release::makeBundle(app, reportingProgram(report, "old"), "old"));
        // A plain rename cannot replace a folder that still holds a file, so the script has to
        // cope with this one. Both rows expect it gone at the end.
        QVERIFY(release::writeFile(app + ".old/stale", "leftover"));
        if (newPresent) QVERIFY(release::makeBundle(next, reportingProgram(report, "new"), "new"));

        // With "sh -c" the first word after the script becomes $0, so the pid, app and next arrive
        // as $1, $2 and $3. Status 0 is expected even when there is no new version to move in.
        QCOMPARE(QProcess::execute("/bin/sh", {"-c", Install::relaunchScript(), "sh",
                                               QString::number(endedPid()), app, next}),
                 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), 10000);
        // The shell creates the report before printf fills it, so the content is polled as well as
        // the existence. The path is under app in both rows: the new version must run from there,
        // not from next.
        QTRY_COMPARE(read(report), QFile::encodeName(app + "/bin/tavelko") + ' ' + started + '\n');
        QCOMPARE(read(app + "/share/tavelko/version"), started);
        QVERIFY(!QFileInfo::exists(app + ".old"));
        QVERIFY(!QFileInfo::exists(next));
    }

    void selfTestWithoutUpdate() {
        QTemporaryDir releases;
        ReferenceService service({.jobSeconds = 0, .releaseDir = releases.path()});
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        // The offered build equals the running one, so it is not newer. The test puts no x.tar.gz
        // in the release folder, as the answer must come without it.
        QVERIFY(release::publishManifest(releases.path(), Config::build(), "/download/x.tar.gz"));
        User user;
        QVERIFY(user.useServer(service.url()));
        const User::Run run = user.selfTestUpdate(binPath("tavelko"));
        QCOMPARE(run.output, QByteArray("no update\n"));
        QCOMPARE(run.status, 1);
    }

    void selfTestWithFailedInstall() {
        QTemporaryDir releases;
        ReferenceService service({.jobSeconds = 0, .releaseDir = releases.path()});
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        // One build higher makes the release newer, but the test creates no none.tar.gz, so the
        // update begins and then fails at the download.
        QVERIFY(release::publishManifest(releases.path(), Config::build() + 1,
                                         "/download/none.tar.gz"));
        User user;
        const release::Key key = release::makeKey(user.root.path(), "key");
        QVERIFY(user.useServer(service.url()) && user.install(key));
        const User::Run run = user.selfTestUpdate(user.installed() + "/bin/tavelko");
        QCOMPARE(run.output, QByteArray("update failed: Update failed: Download failed\n"));
        QCOMPARE(run.status, 2);
    }

    void selfTestInstallsAndStartsTheNewVersion() {
        QTemporaryDir releases;
        ReferenceService service({.jobSeconds = 0, .releaseDir = releases.path()});
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        User user;
        const release::Key key = release::makeKey(user.root.path(), "key");
        QVERIFY(user.useServer(service.url()) && user.install(key));
        QVERIFY(
            release::writeFile(user.installed() + ".old/stale", "leftover of an earlier update"));

        const QString report = user.root.filePath("report");
        const QString next = user.root.filePath("stage/Tavelko.app");
        QVERIFY(release::makeBundle(next, reportingProgram(report, "new"), "new"));
        // The key is the installed bundle's and the build is the one published below; the
        // signature check refuses a bundle when either differs. Signing precedes packing so that
        // the archive carries the signature.
        QVERIFY(release::sign(next, key, Config::build() + 1));
        QCOMPARE(Archive::pack(next, releases.filePath("Tavelko-new.tar.gz")), std::nullopt);
        QVERIFY(release::publishManifest(releases.path(), Config::build() + 1,
                                         "/download/Tavelko-new.tar.gz"));

        // Returns once the program itself has quit. The swap and the new start come after that, so
        // the report is polled for before the folders are checked.
        const User::Run run = user.selfTestUpdate(user.installed() + "/bin/tavelko");
        QCOMPARE(run.output, QByteArray());
        QCOMPARE(run.status, 0); // the normal quit path

        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), 20000);
        QTRY_COMPARE(read(report), QFile::encodeName(user.installed() + "/bin/tavelko") + " new\n");
        QCOMPARE(read(user.installed() + "/share/tavelko/version"), QByteArray("new"));
        // verify() throws on a mismatch, so the bare call is a check: an exception would end the
        // test as failed.
        Signature::verify(user.installed(), key.publicKey);
        QVERIFY(!QFileInfo::exists(user.installed() + ".old"));
        QVERIFY(!QFileInfo::exists(user.data() + "/Tavelko/update/Tavelko.app"));
        QVERIFY(!QFileInfo::exists(user.data() + "/Tavelko/update/mnt"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateRelaunch)
#include "tst_update_relaunch.moc"
