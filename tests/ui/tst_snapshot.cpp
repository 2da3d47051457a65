// tavelko --snapshot FOLDER: pictures 1 to 11 of the panel, the cards and the onboarding
// window, drawn off screen.
#include "support/Fakes.h"

#include <QImage>
#include <QProcess>
#include <QtTest>

namespace {
// Runs the tavelko binary as a child with --snapshot and judges it by its exit code, its error
// text and the files it leaves. The helper waits for the child to end and hands back a Run; the
// tests check that first and then look at the folder. A status of -1 stands for a child that gave
// no exit code of its own.
struct Run {
    int status = -1;
    QString err;
};
Run snapshot(const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(binPath("tavelko"), QStringList{QStringLiteral("--snapshot")} + args);
    // A child that never starts, runs past 60 seconds or crashes leaves the default -1, which no
    // test here accepts; after a timeout the QProcess destructor kills it.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return {};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
}
} // namespace

class TestSnapshot final : public QObject {
    Q_OBJECT
  private slots:
    void pictures() {
        REQUIRE_TESTENV();
        QTemporaryDir folder;
        const Run run = snapshot({folder.path()});
        QCOMPARE(run.status, 0);
        const QStringList panels{"1-signed-out", "2-idle",   "3-detected",
                                 "4-recording",  "5-ending", "6-update"};
        for (const QString& name : panels) {
            const QImage image(folder.filePath(name + ".png"));
            QVERIFY2(!image.isNull(), qPrintable(name));
            QCOMPARE(image.width(), 320);
        }
        // Recording shows more than idle; the countdown adds its line.
        QVERIFY(QImage(folder.filePath("5-ending.png")).height() >
                QImage(folder.filePath("4-recording.png")).height());
        for (const QString& name :
             {QStringLiteral("7-float-ask"), QStringLiteral("8-float-ending")}) {
            const QImage image(folder.filePath(name + ".png"));
            QVERIFY2(!image.isNull(), qPrintable(name));
            // 342 plus 20 of padding on both sides gives 382; the height bound below comes to 105,
            // so 106 is the least that passes.
            QCOMPARE(image.width(), 342 + 2 * 20);
            QVERIFY(image.height() > 2 * 20 + 36 + 2 * 15 - 1);
            // The gray padding around the card.
            const QColor corner = image.pixelColor(2, 2);
            QVERIFY(corner.red() == corner.green() && corner.green() == corner.blue());
        }
        // The onboarding window's three steps, each at the window's fixed size.
        for (const QString& name :
             {QStringLiteral("9-onboard-welcome"), QStringLiteral("10-onboard-check"),
              QStringLiteral("11-onboard-done")}) {
            const QImage image(folder.filePath(name + ".png"));
            QVERIFY2(!image.isNull(), qPrintable(name));
            QCOMPARE(image.size(), QSize(460, 440));
        }
        // Six panels, two cards and three onboarding steps make 11; an extra file fails as surely
        // as a missing one.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), 11);
        // In memory only: nothing saved.
        QVERIFY(
            !QFile::exists(qEnvironmentVariable("XDG_CONFIG_HOME") + "/tavelko/defaults.json") ||
            !QFile(qEnvironmentVariable("XDG_CONFIG_HOME") + "/tavelko/defaults.json")
                 .readAll()
                 .contains("uploads"));
    }

    void missingFolderIsNotCreated() {
        REQUIRE_TESTENV();
        QTemporaryDir parent;
        const QString missing = parent.filePath("absent");
        // A missing folder still ends with status 0, so only the check on the path shows that
        // nothing was created.
        QCOMPARE(snapshot({missing}).status, 0);
        QVERIFY(!QFileInfo::exists(missing));
    }

    void missingArgument() {
        REQUIRE_TESTENV();
        const Run run = snapshot({});
        // Above 0 and not merely unequal to it, because -1 would mean the child did not end
        // normally.
        QVERIFY(run.status > 0);
        QVERIFY(run.err.contains(QStringLiteral("--snapshot FOLDER")));
    }
};

QTEST_MAIN(TestSnapshot)
#include "tst_snapshot.moc"
