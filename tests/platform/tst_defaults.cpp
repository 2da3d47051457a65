#include "support/Fakes.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QtTest>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Run as a child: write `count` values under `key` into the store at `path`.
static int writerMain(const QString& path, const QString& key, int count) {
    JsonFileDefaults store(path);
    for (int i = 0; i < count; ++i)
        store.setValue(key + QString::number(i), i);
    return 0;
}

// Run as a child: append `count` entries "<tag><i>" to the array under "pending", one locked
// read-modify-write each, as the upload queue does.
static int appenderMain(const QString& path, const QString& tag, int count) {
    JsonFileDefaults store(path);
    for (int i = 0; i < count; ++i) {
        const QString entry = tag + QString::number(i);
        store.update("pending", [entry](const QJsonValue& stored) {
            QJsonArray list = stored.toArray();
            list.append(entry);
            return QJsonValue(list);
        });
    }
    return store.sync() ? 0 : 1;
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
        store.sync();
        QCOMPARE(QFileInfo(store.path()).permissions() & 0x0077, QFile::Permissions());
        // The folder it made is private too.
        QCOMPARE(QFileInfo(dir.path() + "/sub").permissions() & 0x0077, QFile::Permissions());
    }

    // Writes take effect at once for this process, even while another process holds the lock
    // for a long time; they reach the file, in order, once the lock is free.
    void writesNeverWaitForTheLock() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        JsonFileDefaults store(path);
        store.setValue("kept", "before");
        QVERIFY(store.sync());
        const int fd = ::open(QFile::encodeName(path + ".lock").constData(), O_RDWR);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        store.setValue("a", 1);
        store.setValue("a", 2);
        store.update("list", [](const QJsonValue& v) {
            QJsonArray a = v.toArray();
            a.append(1);
            return QJsonValue(a);
        });
        QCOMPARE(store.value("a").toInt(), 2);
        QCOMPARE(store.value("list").toArray().size(), 1);
        QVERIFY(JsonFileDefaults(path).value("a").isUndefined()); // not on disk yet
        ::close(fd);
        QVERIFY(store.sync());
        JsonFileDefaults other(path);
        QCOMPARE(other.value("a").toInt(), 2);
        QCOMPARE(other.stringValue("kept"), std::optional<QString>("before"));
        QCOMPARE(other.value("list").toArray().size(), 1);
    }

    // A settings file that is no small regular file reads as empty at once (a FIFO never
    // blocks, /dev/zero and a huge file are not read), and is kept aside at the next write.
    void unusableFileReadsEmptyAndIsKeptAside_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("/dev/zero") << "zero";
        QTest::newRow("huge") << "huge";
        QTest::newRow("folder") << "folder";
    }
    void unusableFileReadsEmptyAndIsKeptAside() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        const QByteArray name = QFile::encodeName(path);
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (kind == "zero") {
            QVERIFY(QFile::link("/dev/zero", path));
        } else if (kind == "huge") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(JsonFileDefaults::maxReadBytes + 1));
        } else {
            QVERIFY(QDir().mkpath(path));
        }
        JsonFileDefaults store(path);
        QVERIFY(store.value("watchMeetings").isUndefined());
        QCOMPARE(store.boolValue("systemAudio"), std::nullopt);
        store.setValue("x", 1);
        QVERIFY(store.sync());
        QCOMPARE(JsonFileDefaults(path).value("x").toInt(), 1);
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QCOMPARE(QDir(dir.path())
                     .entryList({"defaults.json.corrupt-*"}, QDir::AllEntries | QDir::System)
                     .size(),
                 1);
    }

    // One runaway value (a 50 MB job title stored by an older version, or one handed to a
    // write) costs only itself: the file past its size is read without it, the other settings
    // stay, the next write makes it small again, and no settings file is put aside.
    void oversizedValueIsLeftOutNotTheFile_data() {
        QTest::addColumn<qint64>("stored");  // bytes of the value already in the file; 0: none
        QTest::addColumn<qint64>("written"); // bytes of a value written now; 0: none
        QTest::newRow("50 MB in the file") << qint64(50'000'000) << qint64(0);
        QTest::newRow("2 MB in a small file") << qint64(2'000'000) << qint64(0);
        QTest::newRow("5 MB written") << qint64(0) << qint64(5'000'000);
    }
    void oversizedValueIsLeftOutNotTheFile() {
        QFETCH(qint64, stored);
        QFETCH(qint64, written);
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        QJsonObject file{{"server", "https://notes.example"},
                         {"onboarded", true},
                         {"uploads", QJsonArray{QJsonObject{{"job", "j1"}, {"name", "Standup"}}}}};
        if (stored > 0)
            file.insert("uploads",
                        QJsonArray{QJsonObject{{"job", "j1"}, {"title", QString(stored, u'x')}}});
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(file).toJson(QJsonDocument::Compact));
        f.close();

        JsonFileDefaults store(path);
        QCOMPARE(store.value("server").toString(), QStringLiteral("https://notes.example"));
        QCOMPARE(store.value("onboarded").toBool(), true);
        QCOMPARE(store.value("uploads").isUndefined(), stored > 0);
        if (written > 0) store.setValue("uploads", QString(written, u'y'));
        store.setValue("watchMeetings", false);
        QVERIFY(store.sync());

        QVERIFY2(QFileInfo(path).size() < JsonFileDefaults::maxBytes,
                 qPrintable(QString::number(QFileInfo(path).size())));
        QCOMPARE(QDir(dir.path()).entryList({"defaults.json.corrupt-*"}).size(), 0);
        JsonFileDefaults again(path);
        QCOMPARE(again.value("server").toString(), QStringLiteral("https://notes.example"));
        QCOMPARE(again.value("watchMeetings").toBool(true), false);
        // A value too large to write leaves what the file had.
        QCOMPARE(again.value("uploads").isArray(), stored == 0);
    }

    // "pending" appended to by two processes at once, 100 rounds each: none lost.
    void twoProcessesAppendingLoseNothing() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.json";
        const int count = 100;
        QProcess a, b;
        const QString self = QCoreApplication::applicationFilePath();
        a.start(self, {"--appender", path, "a", QString::number(count)});
        b.start(self, {"--appender", path, "b", QString::number(count)});
        QVERIFY(a.waitForFinished(120000));
        QVERIFY(b.waitForFinished(120000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        QSet<QString> seen;
        for (const QJsonValue& v : JsonFileDefaults(path).value("pending").toArray())
            seen.insert(v.toString());
        QCOMPARE(seen.size(), 2 * count);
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
        QVERIFY(store.sync());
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
    if (argc == 5 && QByteArray(argv[1]) == "--appender")
        return appenderMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            QByteArray(argv[4]).toInt());
    if (argc == 5 && QByteArray(argv[1]) == "--writer")
        return writerMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                          QByteArray(argv[4]).toInt());
    QCoreApplication app(argc, argv);
    TestDefaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_defaults.moc"
