// tavelko-mix guards its files: never writes over an input, never leaves a half output, and
// refuses or neutralises damaged capture files with an error that names them.
#include "audio/Mixer.h"
#include "support/Fakes.h"
#include "tst_mixer_fixtures.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QtEndian>
#include <QtTest>
#include <bit>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixture;

namespace {
struct Run {
    int exitCode = -1;
    QString out, err;
};
Run mix(const QStringList& args) {
    QProcess tool;
    tool.start(binPath("tavelko-mix"), args);
    tool.waitForFinished(60000);
    return {tool.exitCode(), QString::fromUtf8(tool.readAllStandardOutput()),
            QString::fromUtf8(tool.readAllStandardError())};
}
QByteArray digest(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}
} // namespace

class TestMixTool : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QStringList staged() const {
        return QDir(m_dir.path()).entryList({".tavelko-mix-*"}, QDir::Files | QDir::Hidden);
    }

  private slots:
    void outputThatIsAnInputIsRefused_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("same name") << "same";
        QTest::newRow("another spelling") << "dots";
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
    }
    void outputThatIsAnInputIsRefused() {
        QFETCH(QString, how);
        const QString input = path("mic-" + how + ".caf");
        sineCaf(input, 1, 0.5, 440);
        const QByteArray before = digest(input);
        QString output = input;
        if (how == "dots") output = m_dir.path() + "/./mic-" + how + ".caf";
        if (how == "symlink") QVERIFY(QFile::link(input, output = path("out-link.m4a")));
        if (how == "hardlink")
            QCOMPARE(::link(QFile::encodeName(input), QFile::encodeName(output = path("hard.m4a"))),
                     0);
        const Run run = mix({output, path("other.caf"), input});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(output + ": is also an input"), qPrintable(run.err));
        QCOMPARE(digest(input), before);
        QVERIFY(run.out.isEmpty());
    }

    // The mixed recording is the user's alone from its creation, in the tool and in the mixer.
    void outputIsPrivate() {
        sineCaf(path("private.caf"), 0.5, 0.5, 440);
        const mode_t oldMask = ::umask(022);
        Mixer::mix({path("private.caf")}, path("direct.m4a"), false);
        ::umask(oldMask);
        QCOMPARE(QFile::permissions(path("direct.m4a")) & 0x0777,
                 QFile::ReadUser | QFile::WriteUser);
        QCOMPARE(mix({path("tool.m4a"), path("private.caf")}).exitCode, 0);
        QCOMPARE(QFile::permissions(path("tool.m4a")) & 0x0777, QFile::ReadUser | QFile::WriteUser);
    }

    // A mix that fails leaves an existing output as it was and no staged file behind.
    void failedMixKeepsTheOldOutput() {
        QFile old(path("kept.m4a"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("previous mix");
        old.close();
        const Run run = mix({path("kept.m4a"), path("missing.caf")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(path("missing.caf") + ": skipped: "), qPrintable(run.err));
        QVERIFY(run.err.endsWith(path("kept.m4a") + ": Nothing was recorded\n"));
        QCOMPARE(digest(path("kept.m4a")),
                 QCryptographicHash::hash("previous mix", QCryptographicHash::Sha256));
        QCOMPARE(staged(), QStringList());
    }

    // Infinite samples count like NaN, as silence, so the peaks stay finite.
    void infiniteSamplesAreSilence() {
        const float inf = std::numeric_limits<float>::infinity();
        writeAudio(path("inf.caf"), 48000, 1, 48000,
                   [inf](long f, int) { return f % 100 == 0 ? (f % 200 ? inf : -inf) : 0.25f; });
        const Run run = mix({"--mono", path("inf.m4a"), path("inf.caf")});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("peaks=[0.25]"), qPrintable(run.out));
        QVERIFY(decode(path("inf.m4a")));
    }

    // A header claiming an absurd rate is refused before any work, naming the file.
    void absurdHeaderIsRefused() {
        sineCaf(path("absurd.caf"), 0.1, 0.5, 440);
        QFile caf(path("absurd.caf"));
        QVERIFY(caf.open(QIODevice::ReadWrite));
        QVERIFY(caf.seek(20)); // "caff", version, flags, then the 'desc' chunk's sample rate
        const quint64 rate = qToBigEndian(std::bit_cast<quint64>(1.0e7));
        caf.write(reinterpret_cast<const char*>(&rate), sizeof rate);
        caf.close();
        const Run run = mix({path("absurd.m4a"), path("absurd.caf")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(path("absurd.caf") + ": "), qPrintable(run.err));
        QVERIFY(!QFile::exists(path("absurd.m4a")));
        QCOMPARE(staged(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestMixTool)
#include "tst_mixtool.moc"
