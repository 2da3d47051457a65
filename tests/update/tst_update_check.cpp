// The update check: reading the manifest, and what a check against the service changes.
#include "ReleaseFixture.h"

#include "service/Config.h"
#include "support/Fakes.h"
#include "support/ReferenceService.h"
#include "support/WaitFor.h"
#include "update/Manifest.h"
#include "update/Updater.h"

#include <QSignalSpy>
#include <QtTest>

using namespace UpdateManifest;

namespace {

// Checks how the reply to an update check becomes an offer, first through evaluate alone, then
// through an Updater and a local reference service. In the manifest table, describe turns each
// outcome into one line of text to compare. Two outcomes look alike but act differently: "none" is
// a readable manifest without a newer build and withdraws an offer, while "unchanged" is a reply
// that told nothing and leaves the offer standing. The service test shows this by making requests
// fail and by republishing the manifest. Relative urls in the table are resolved against this
// address.
const QUrl server("http://127.0.0.1:8123");

// JSON written with single quotes, for a readable table.
QByteArray j(const char* text) {
    // Replaces every single quote, so a text in the table can't hold an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

// Tries the two outcomes without data first, so std::get can rely on an Update being held. deb= is
// added only when there is a package, which lets a row show that a bad package address was
// dropped.
QString describe(const CheckResult& outcome) {
    if (std::holds_alternative<Unchanged>(outcome)) return QStringLiteral("unchanged");
    if (std::holds_alternative<NothingNewer>(outcome)) return QStringLiteral("none");
    const Update& u = std::get<Update>(outcome);
    // The last three values go in with one arg call, so a percent sign and digit in the url or the
    // notes aren't taken for a placeholder.
    return QStringLiteral("build=%1 version=%2 url=%3 notes=%4")
               .arg(u.build)
               .arg(u.version, u.url.toString(), u.notes) +
           (u.package.isEmpty() ? QString() : QStringLiteral(" deb=") + u.package.toString());
}

} // namespace

class TestUpdateCheck final : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { pinLanguage(false); }

    void manifest_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<qint64>("running");
        QTest::addColumn<QString>("expected");

        // Holds all three notes fields and an unknown one, so the rows below show which text wins
        // and that the extra field is ignored.
        const QByteArray full =
            j("{'build': 5, 'version': '0.5.0', 'url': 'https://cdn.example/Tavelko-5.tar.gz', "
              "'notes_zh': '中文说明', 'notes_en': 'English notes', 'notes': 'Fallback', 'extra': "
              "[1]}");
        QTest::newRow("newer build")
            << 200 << full << false << qint64(4)
            << "build=5 version=0.5.0 url=https://cdn.example/Tavelko-5.tar.gz notes=English notes";
        QTest::newRow("newer build, Chinese")
            << 200 << full << true << qint64(4)
            << "build=5 version=0.5.0 url=https://cdn.example/Tavelko-5.tar.gz notes=中文说明";
        QTest::newRow("equal build") << 200 << full << false << qint64(5) << "none";
        QTest::newRow("older build") << 200 << full << false << qint64(9) << "none";
        QTest::newRow("running build 0")
            << 200 << (j("{'build':1,'version':'0.1','url':'/a'}")) << false << qint64(0)
            << "build=1 version=0.1 url=http://127.0.0.1:8123/a notes=";
        QTest::newRow("path url, no notes")
            << 200 << (j("{'build':7,'version':'0.7.0','url':'/download/Tavelko-7.tar.gz'}"))
            << false << qint64(1)
            << "build=7 version=0.7.0 url=http://127.0.0.1:8123/download/Tavelko-7.tar.gz notes=";
        // Without notes_zh a Chinese reader gets the general notes, not the English ones.
        QTest::newRow("Chinese with notes and notes_en only")
            << 200
            << (j("{'build':7,'version':'v','url':'/x','notes':'通用','notes_en':'English'}"))
            << true << qint64(1) << "build=7 version=v url=http://127.0.0.1:8123/x notes=通用";
        QTest::newRow("notes not text")
            << 200 << (j("{'build':7,'version':'v','url':'/x','notes_en':3,'notes':'ok'}")) << false
            << qint64(1) << "build=7 version=v url=http://127.0.0.1:8123/x notes=ok";
        QTest::newRow("with its package")
            << 200 << (j("{'build':7,'version':'v','url':'/x','deb':'/download/t_7.deb'}")) << false
            << qint64(1)
            << "build=7 version=v url=http://127.0.0.1:8123/x notes= "
               "deb=http://127.0.0.1:8123/download/t_7.deb";
        QTest::newRow("package not a web address: the release still counts")
            << 200 << (j("{'build':7,'version':'v','url':'/x','deb':'file:///etc/passwd'}"))
            << false << qint64(1) << "build=7 version=v url=http://127.0.0.1:8123/x notes=";
        // 2e1 is the number 20 in JSON: how it is written doesn't matter as long as its value is
        // whole.
        QTest::newRow("integral build written with exponent")
            << 200 << (j("{'build':2e1,'version':'v','url':'/x'}")) << false << qint64(1)
            << "build=20 version=v url=http://127.0.0.1:8123/x notes=";

        // Sent with status 200 against running build 1, so the body alone decides: a valid build 7
        // would be offered. 7.5 isn't whole, and 1e30 is above the largest qint64, about 9.2e18.
        const std::pair<const char*, QByteArray> unchanged[] = {
            {"build as a string of digits", j("{'build':'7','version':'v','url':'/x'}")},
            {"fractional build", j("{'build':7.5,'version':'v','url':'/x'}")},
            {"build out of range", j("{'build':1e30,'version':'v','url':'/x'}")},
            {"missing build", j("{'version':'v','url':'/x'}")},
            {"version not text", j("{'build':7,'version':7,'url':'/x'}")},
            {"missing url", j("{'build':7,'version':'v'}")},
            {"empty url", j("{'build':7,'version':'v','url':''}")},
            {"url not a web address", j("{'build':7,'version':'v','url':'file:///etc/passwd'}")},
            {"not an object", j("[{'build':7,'version':'v','url':'/x'}]")},
            {"not JSON", "<html>"},
        };
        for (const auto& [name, body] : unchanged)
            QTest::newRow(name) << 200 << body << false << qint64(1) << "unchanged";
        // The body is a valid offer, so the status is what turns it down; 201 shows that another
        // success code doesn't count either.
        const QByteArray good = j("{'build':7,'version':'v','url':'/x'}");
        QTest::newRow("status 304") << 304 << good << false << qint64(1) << "unchanged";
        QTest::newRow("status 500") << 500 << good << false << qint64(1) << "unchanged";
        QTest::newRow("status 201") << 201 << good << false << qint64(1) << "unchanged";
        QTest::newRow("no reply") << 0 << QByteArray() << false << qint64(1) << "unchanged";
    }
    void manifest() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, chinese);
        QFETCH(qint64, running);
        QFETCH(QString, expected);
        QCOMPARE(describe(evaluate(status, body, server, chinese, running)), expected);
    }

    // The panel's notes: a few lines and a few hundred characters, whatever the manifest holds.
    void notesPreview_data() {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("expected");
        const QString ell(QChar(0x2026));
        QTest::newRow("short") << "Fixes."
                               << "Fixes.";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("exactly the limit") << QString(400, 'a') << QString(400, 'a');
        QTest::newRow("900 KB on one line") << QString(900 * 1024, 'a') << QString(400, 'a') + ell;
        // Eight lines of 20000 are kept. The last newline goes too, so 8 times 5 less 1 leaves 39
        // characters before the ellipsis.
        QTest::newRow("many short lines")
            << QString("line\n").repeated(20000) << QString("line\n").repeated(8).chopped(1) + ell;
        // The first 400 characters are 398 letters and 2 blanks; the blanks are dropped before the
        // ellipsis is added.
        QTest::newRow("cut after blanks") << QString(398, 'a') + "   b" << QString(398, 'a') + ell;
        // The emoji takes two UTF-16 units, the 400th and the 401st. A cut after 400 would keep
        // half of it, so the text ends at 399.
        QTest::newRow("never half a character")
            << QString(399, 'a') + QString::fromUtf8("😀") + "b" << QString(399, 'a') + ell;
    }
    void notesPreview() {
        QFETCH(QString, notes);
        QFETCH(QString, expected);
        QCOMPARE(elideNotes(notes), expected);
        Updater updater;
        // The offer is set directly, so the preview is tested without a service; clearing the
        // offer must empty the preview too.
        updater.setAvailable(Update{2, "0.2", QUrl("https://example.org/x"), notes, {}});
        QCOMPARE(updater.notesPreview(), expected);
        updater.setAvailable(std::nullopt);
        QCOMPARE(updater.notesPreview(), QString());
    }

    // Against the service: a newer build is offered, failed checks keep it, an equal build
    // clears it.
    void checkAgainstService() {
        // Declared before the service, so the folder still exists while the service shuts down.
        QTemporaryDir releases;
        ReferenceService service({.jobSeconds = 0, .releaseDir = releases.path()});
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        DefaultsScope defaults;
        service.use(*defaults);
        Updater updater;
        QSignalSpy changed(&updater, &Updater::changed);

        QVERIFY(release::publishManifest(releases.path(), Config::build() + 1,
                                         "/download/Tavelko.tar.gz"));
        waitForTask(updater.check());
        QVERIFY(updater.available());
        QCOMPARE(updater.available()->build, Config::build() + 1);
        QCOMPARE(updater.available()->url,
                 QUrl(service.url().toString() + "/download/Tavelko.tar.gz"));
        QCOMPARE(changed.size(), 1);
        const Update found = *updater.available();

        for (int status : {304, 500}) {
            QVERIFY(service.fault({{"path", "/download/linux.json"}, {"status", status}}));
            waitForTask(updater.check());
            QCOMPARE(updater.available(), std::optional(found));
        }
        QVERIFY(service.fault({{"path", "/download/linux.json"}, {"drop", true}, {"count", -1}}));
        waitForTask(updater.check());
        QCOMPARE(updater.available(), std::optional(found));
        // A fault still set could keep the last check from reading the new manifest.
        QVERIFY(service.clearFaults());
        // Still the one signal from the first check: a check that changes nothing stays silent.
        QCOMPARE(changed.size(), 1);

        // Overwrites the manifest with the running build. A reply that can be read but isn't newer
        // withdraws the offer and signals once.
        QVERIFY(
            release::publishManifest(releases.path(), Config::build(), "/download/Tavelko.tar.gz"));
        waitForTask(updater.check());
        QCOMPARE(updater.available(), std::nullopt);
        QCOMPARE(changed.size(), 2);
    }

    // start() checks at once.
    void startChecksAtOnce() {
        QTemporaryDir releases;
        ReferenceService service({.jobSeconds = 0, .releaseDir = releases.path()});
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        DefaultsScope defaults;
        service.use(*defaults);
        QVERIFY(
            release::publishManifest(releases.path(), Config::build() + 2, "/download/x.tar.gz"));
        Updater updater;
        updater.start();
        // The test has no task to wait for here, so it polls for up to 10 seconds. The manifest is
        // published before start() because the first check reads it.
        QTRY_VERIFY_WITH_TIMEOUT(updater.available().has_value(), 10000);
        QCOMPARE(updater.available()->build, Config::build() + 2);
    }
};

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
