#include "support/Fakes.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

// Run as a child: write `count` values under `key` into the store at `path`.
static int writerMain(const QString& path, const QString& key, int count) {
    JsonFileDefaults store(path);
    for (int i = 0; i < count; ++i)
        store.setValue(key + QString::number(i), i);
    return 0;
}

class TestDefaults : public QObject {
    Q_OBJECT
private slots:
    void typedReads() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/tavelko/defaults.json";
        QDir().mkpath(dir.path() + "/tavelko");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"watchMeetings\": false, \"systemAudio\": \"yes\", "
                "\"server\": \"http://127.0.0.1:9\", \"email\": 3, \"uploads\": []}");
        f.close();
        JsonFileDefaults store(path);
        QCOMPARE(store.boolValue("watchMeetings"), std::optional<bool>(false));
        QCOMPARE(store.boolValue("systemAudio"), std::nullopt); // a string is no flag
        QCOMPARE(store.stringValue("server"), std::optional<QString>("http://127.0.0.1:9"));
        QCOMPARE(store.stringValue("email"), std::nullopt);
        QVERIFY(store.value("uploads").isArray());
        QVERIFY(store.value("absent").isUndefined());
    }

    void writesKeepOtherKeysAndRemove() {
        QTemporaryDir dir;
        JsonFileDefaults store(dir.path() + "/sub/defaults.json");
        store.setValue("a", true);
        store.setValue("b", "text");
        store.remove("a");
        QVERIFY(store.value("a").isUndefined());
        QCOMPARE(store.stringValue("b"), std::optional<QString>("text"));
        QCOMPARE(QFileInfo(store.path()).permissions() & 0x0077, QFile::Permissions());
    }

    void corruptFileReadsEmptyAndIsKeptAside() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{not json");
        f.close();
        JsonFileDefaults store(path);
        QVERIFY(store.value("x").isUndefined());
        QCOMPARE(store.boolValue("watchMeetings"), std::nullopt);
        store.setValue("x", 1);
        QCOMPARE(store.value("x").toInt(), 1);
        const QStringList aside = QDir(dir.path()).entryList({"defaults.json.corrupt-*"});
        QCOMPARE(aside.size(), 1);
        QFile kept(dir.path() + "/" + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{not json"));
    }

    void concurrentProcessesLoseNothing() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        const int count = 40;
        QProcess a, b;
        const QString self = QCoreApplication::applicationFilePath();
        a.start(self, {"--writer", path, "a", QString::number(count)});
        b.start(self, {"--writer", path, "b", QString::number(count)});
        QVERIFY(a.waitForFinished(60000));
        QVERIFY(b.waitForFinished(60000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        JsonFileDefaults store(path);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(store.value("a" + QString::number(i)).toInt(-1), i);
            QCOMPARE(store.value("b" + QString::number(i)).toInt(-1), i);
        }
    }
};

int main(int argc, char** argv) {
    if (argc == 5 && QByteArray(argv[1]) == "--writer")
        return writerMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                          QByteArray(argv[4]).toInt());
    QCoreApplication app(argc, argv);
    TestDefaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_defaults.moc"
