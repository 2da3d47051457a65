// ctest-labels: sound-server
// tavelko --selftest, run as a program the way a support person runs it.
#include "../audio/tst_mixer_fixtures.h"
#include "support/Fakes.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Starts tavelko with --selftest as a child process and judges it by its exit code, its report and
// the files it leaves behind. Each test gets an environment from isolated() and passes it to
// run(), which reads the report only after the process has ended. Three tests cut the program off
// from the sound server and still expect exit code 0. The last one plays tones into the test
// devices and checks the six report lines and the decoded recordings.
struct Run {
    int exitCode = -1;
    QStringList lines; // of selftest.txt
};

// A file that cannot be opened gives an empty list. The final line feed is cut before splitting,
// so "a\nb\n" gives two lines and no empty third; an empty file gives the marker line.
QStringList reportLines(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString text = QString::fromUtf8(f.readAll());
    if (!text.endsWith(u'\n')) return {QStringLiteral("<not ended by a line feed>")};
    return text.chopped(1).split(u'\n');
}

// Scratch recordings ("tavelko-<UUID>") left in a temporary folder.
QStringList scratchFolders(const QString& tempDir) {
    return QDir(tempDir).entryList({"tavelko-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

// The tests share m_home, so the cache folder under it carries over from one test to the next.
class TestSelfTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    // A temporary folder of its own; without the sound server also private settings and no
    // sound server to reach at all.
    QProcessEnvironment isolated(bool withSoundServer) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CACHE_HOME", m_home.filePath("cache"));
        if (!withSoundServer) {
            env.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
            env.insert("XDG_DATA_HOME", m_home.filePath("data"));
            // libpulse prefers PULSE_SERVER to its default server, and no test creates this
            // socket, so connecting fails.
            env.insert("PULSE_SERVER", "unix:" + m_home.filePath("no-such-socket"));
            env.insert("PULSE_RUNTIME_PATH", m_home.filePath("pulse"));
        }
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LANGUAGE", "en");
        return env;
    }

    // Reads the cache path back from env, so it has to be the same environment the program was run
    // with.
    QString tempDirOf(const QProcessEnvironment& env) const {
        return env.value("XDG_CACHE_HOME") + "/Tavelko/tmp";
    }

    // The report path is not passed to the program: the caller must name the file that args lead
    // it to write.
    Run run(const QStringList& args, const QProcessEnvironment& env, const QString& report) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(binPath("tavelko"), args);
        Run r;
        // Also false when the program could not be started; the result then keeps exit code -1 and
        // no lines.
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        // After a crash exitCode() means nothing, so -1 stands in for it.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.lines = reportLines(report);
        return r;
    }

  private slots:
    void failureWritesTwoLineReport() {
        QTemporaryDir out;
        const QProcessEnvironment env = isolated(false);
        const Run r = run({"--selftest", out.path(), "0.2"}, env, out.filePath("selftest.txt"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.lines.size(), 2);
        // "error=" is 6 characters long, so a longer line carries a message.
        QVERIFY2(r.lines[0].startsWith("error=") && r.lines[0].size() > 6, qPrintable(r.lines[0]));
        QCOMPARE(r.lines[1], QStringLiteral("mic_permission=true"));
        QVERIFY(!QFile::exists(out.filePath("selftest.m4a")));
        QVERIFY2(scratchFolders(tempDirOf(env)).isEmpty(), "the failed recording is removed");
    }

    void defaultFolderIsTheTemporaryFolder() {
        const QProcessEnvironment env = isolated(false);
        const QString report = tempDirOf(env) + "/selftest.txt";
        // A report left by an earlier run in the shared folder would otherwise pass for this
        // one's.
        QFile::remove(report);
        // The switch may stand anywhere; nothing follows it here.
        const Run r = run({"--something-else", "--selftest"}, env, report);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.lines.contains(QStringLiteral("mic_permission=true")),
                 qPrintable(r.lines.join(u'|')));
    }

    void unwritableFolderStillEndsWithZero() {
        const QProcessEnvironment env = isolated(false);
        const QString folder = m_home.filePath("no/such/folder");
        const Run r = run({"--selftest", folder, "0"}, env, folder + "/selftest.txt");
        QCOMPARE(r.exitCode, 0);
        // No lines alone could also mean a timeout; the exit code above rules that out.
        QVERIFY(r.lines.isEmpty());
        QVERIFY(!QFileInfo::exists(folder));
    }

    // Records tones played into the test environment's microphone and speakers.
    void recordsMicrophoneAndSystemAudio_data() {
        QTest::addColumn<QString>("secondsArg");
        QTest::addColumn<double>("seconds");
        QTest::newRow("2") << "2" << 2.0;
        QTest::newRow("abc gives the default") << "abc" << 5.0;
    }
    void recordsMicrophoneAndSystemAudio() {
        QFETCH(QString, secondsArg);
        QFETCH(double, seconds);
        REQUIRE_TESTENV();
        QTemporaryDir out;
        const QString micTone = out.filePath("mic-tone.wav");
        const QString sysTone = out.filePath("sys-tone.wav");
        // 30 seconds of tone outlast the half-second wait and the longest recording asked for, 5
        // seconds.
        for (const auto& [file, hz] : {std::pair{micTone, "440"}, std::pair{sysTone, "1000"}}) {
            QCOMPARE(QProcess::execute("sox", {"-n", "-r", "48000", "-c", "1", file, "synth", "30",
                                               "sine", hz, "vol", "0.5"}),
                     0);
        }
        QProcess mic, speakers;
        mic.start("paplay", {"--device=micfeed", micTone});
        speakers.start("paplay", {"--device=speakers", sysTone});
        QVERIFY(mic.waitForStarted() && speakers.waitForStarted());
        QTest::qWait(500); // the streams are connected and playing

        const QProcessEnvironment env = isolated(true);
        const Run r =
            run({"--selftest", out.path(), secondsArg}, env, out.filePath("selftest.txt"));
        // The players are stopped before the first check, because a failing check returns from the
        // function at once.
        mic.kill();
        speakers.kill();
        mic.waitForFinished();
        speakers.waitForFinished();

        QCOMPARE(r.exitCode, 0);

        // Guards the fixed indexes 0 to 5 used below.
        QCOMPARE(r.lines.size(), 6);
        QCOMPARE(r.lines[0], QStringLiteral("mic_permission=true"));
        const QRegularExpression secondsLine(R"(^seconds=(\d+\.\d)$)");
        const auto m = secondsLine.match(r.lines[1]);
        QVERIFY2(m.hasMatch(), qPrintable(r.lines[1]));
        // The recording runs from the moment it was started, the captures' own start (a few
        // tenths of a second on PipeWire) included, to its end.
        const double over = m.captured(1).toDouble() - seconds;
        qInfo("%s for %.1f s asked", qPrintable(r.lines[1]), seconds);
        // With 2 seconds asked, "seconds=2.3" gives about 0.3 and passes, while "seconds=3.5"
        // gives 1.5 and fails.
        QVERIFY2(over >= -0.4 && over <= 1.0, qPrintable(r.lines[1]));
        QCOMPARE(r.lines[2], QStringLiteral("system_heard=true"));
        const QRegularExpression peaksLine(R"(^peaks=\[(\d+\.\d+), (\d+\.\d+)\]$)");
        const auto p = peaksLine.match(r.lines[3]);
        QVERIFY2(p.hasMatch(), qPrintable(r.lines[3]));
        // The tones are made at volume 0.5, and both peaks must pass 0.1, so one silent source is
        // enough to fail.
        QVERIFY2(p.captured(1).toFloat() > 0.1f && p.captured(2).toFloat() > 0.1f,
                 qPrintable(r.lines[3]));
        QCOMPARE(r.lines[4], QStringLiteral("system_error=none"));
        // Only the brackets are checked, since the list depends on what else runs on the machine;
        // an empty list passes.
        QVERIFY2(
            QRegularExpression(R"(^other_apps_using_mic=\[.*\]$)").match(r.lines[5]).hasMatch(),
            qPrintable(r.lines[5]));

        const auto mixed = fixture::decode(out.filePath("selftest.m4a"));
        QVERIFY(mixed);
        QCOMPARE(mixed->channels, 2);
        QCOMPARE(mixed->rate, 48000);
        const auto check = fixture::decode(out.filePath("selftest-check.m4a"));
        QVERIFY(check);
        QCOMPARE(check->channels, 1);
        QVERIFY2(scratchFolders(tempDirOf(env)).isEmpty(), "the recording's folder is removed");
    }
};

// Creates a QCoreApplication, so the test itself needs no display.
QTEST_GUILESS_MAIN(TestSelfTest)
#include "tst_selftest.moc"
