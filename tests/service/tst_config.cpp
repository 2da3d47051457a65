/*
 * Checks how the service address, page links, build numbers, the choice of Chinese and the folders
 * are worked out from stored settings, strings and environment variables. Each slot with a _data
 * partner runs once per row and reads the row through QFETCH. Cases that touch the settings open a
 * DefaultsScope and store their value before calling Config, whereas the language case passes in
 * an environment of its own. The folder case changes the environment of the whole process.
 */
#include "platform/Paths.h"
#include "service/Config.h"
#include "support/Fakes.h"

#include <QtTest>

class TestConfig : public QObject {
    Q_OBJECT
  private slots:
    void page_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // A null server tells page() to store nothing, so this row covers an unset key; the "" in
        // the last row is empty but not null and does get stored.
        QTest::newRow("built-in") << QString() << "link-mac"
                                  << QString::fromLatin1(Config::builtInServer) + "/#/link-mac";
        QTest::newRow("path and trailing slash") << "https://h.example/app/"
                                                 << "abc"
                                                 << "https://h.example/app/#/abc";
        QTest::newRow("several trailing slashes") << "http://127.0.0.1:8080///"
                                                  << ""
                                                  << "http://127.0.0.1:8080/#/";
        // The IPv6 bracket is never closed, so the address cannot be parsed.
        QTest::newRow("unparsable falls back")
            << "http://[::1"
            << "x" << QString::fromLatin1(Config::builtInServer) + "/#/x";
        QTest::newRow("empty falls back")
            << ""
            << "" << QString::fromLatin1(Config::builtInServer) + "/#/";
    }
    void page() {
        QFETCH(QString, server);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        DefaultsScope defaults;
        if (!server.isNull()) defaults->setValue("server", server);
        QCOMPARE(Config::page(path).toString(), expected);
    }

    void serverIgnoresNonStrings() {
        DefaultsScope defaults;
        defaults->setValue("server", 42);
        QCOMPARE(Config::server().toString(), QString::fromLatin1(Config::builtInServer));
    }

    void build_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("plain") << "12" << qint64(12);
        QTest::newRow("plus") << "+7" << qint64(7);
        QTest::newRow("minus") << "-3" << qint64(-3);
        QTest::newRow("dotted") << "1.2" << qint64(0);
        QTest::newRow("space") << " 1" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("sign only") << "-" << qint64(0);
        QTest::newRow("max") << "9223372036854775807" << qint64(INT64_MAX);
        // The magnitude is one more than INT64_MAX, so digits collected as a positive qint64 and
        // negated at the end would overflow.
        QTest::newRow("min") << "-9223372036854775808" << qint64(INT64_MIN);
        QTest::newRow("overflow") << "9223372036854775808" << qint64(0);
    }
    void build() {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        QCOMPARE(Config::parseBuild(text), expected);
    }

    void language_data() {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("LANG zh_CN") << QStringList{"LANG=zh_CN.UTF-8"} << true;
        QTest::newRow("LANG zh_TW") << QStringList{"LANG=zh_TW.UTF-8"} << true;
        QTest::newRow("LANGUAGE first entry wins")
            << QStringList{"LANGUAGE=en_US:zh_CN", "LANG=zh_CN.UTF-8"} << false;
        QTest::newRow("LANGUAGE zh first")
            << QStringList{"LANGUAGE=zh_HK:en", "LANG=en_US.UTF-8"} << true;
        // The territory is CN but the language is en, so matching on the territory would give
        // true; LANG must not be consulted because LC_ALL is set.
        QTest::newRow("LC_ALL before LANG")
            << QStringList{"LC_ALL=en_CN.UTF-8", "LANG=zh_CN.UTF-8"} << false;
        QTest::newRow("LC_MESSAGES") << QStringList{"LC_MESSAGES=zh_SG", "LANG=C"} << true;
        QTest::newRow("C") << QStringList{"LANG=C"} << false;
        QTest::newRow("POSIX") << QStringList{"LC_ALL=POSIX"} << false;
    }
    void language() {
        QFETCH(QStringList, env);
        QFETCH(bool, chinese);
        // Starts empty, so the locale of the machine running the test has no influence.
        QProcessEnvironment e;
        for (const QString& kv : env)
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        QCOMPARE(chineseFromEnvironment(e), chinese);
    }

    void foldersAreRecreated() {
        QTemporaryDir dir;
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        qputenv("XDG_CACHE_HOME", dir.path().toUtf8());
        const QString pending = Paths::pendingDir();
        QCOMPARE(pending, dir.path() + "/Tavelko/待上传");
        // Removing the folder between two calls shows that pendingDir() creates it again when
        // needed, not just the first time.
        QVERIFY(QDir(pending).removeRecursively());
        QVERIFY(QDir(Paths::pendingDir()).exists());
        const QString temp = Paths::tempDir();
        // The mask covers Qt's group (0x0070) and other (0x0007) bits. Owner-only access, 0x7700,
        // leaves 0; a single group-read bit, 0x0040, would fail.
        QCOMPARE(QFileInfo(temp).permissions() & 0x0077, QFile::Permissions());
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
