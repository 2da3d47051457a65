// The application's folders are the user's alone from the moment they exist.
#include "platform/Paths.h"

#include <QtTest>
#include <sys/stat.h>

namespace {
// Returns the permission bits including setuid, setgid and sticky, or -1 if the path cannot be
// examined. A symbolic link is not followed, so a link in place of a folder would show its own
// mode.
int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
} // namespace

class TestPaths : public QObject {
    Q_OBJECT
  private slots:
    void foldersArePrivate_data() {
        QTest::addColumn<bool>("leftOpenBefore"); // by an earlier build, 0755
        QTest::newRow("new") << false;
        QTest::newRow("left open") << true;
    }
    void foldersArePrivate() {
        QFETCH(bool, leftOpenBefore);
        QTemporaryDir home;
        const QString data = home.filePath("data"), cache = home.filePath("cache"),
                      config = home.filePath("config");
        // The folder lookups have to see these variables, so they are set before the first call
        // into Paths.
        qputenv("XDG_DATA_HOME", data.toUtf8());
        qputenv("XDG_CACHE_HOME", cache.toUtf8());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        // With this mask an ordinary new folder gets 0777 less 022, which is 0755, so a result of
        // 0700 cannot come from the mask.
        const mode_t oldMask = ::umask(022);
        if (leftOpenBefore) {
            for (const QString& dir :
                 {data + "/Tavelko/待上传", cache + "/Tavelko/tmp", config + "/tavelko"})
                QVERIFY(QDir().mkpath(dir));
        }
        const QStringList made{Paths::pendingDir(), Paths::tempDir(), Paths::configDir()};
        ::umask(oldMask);
        for (const QString& dir : made)
            QCOMPARE(modeOf(dir), 0700);
        // The parent folder is checked as well as the leaf, since it may have been left at 0755
        // too.
        QCOMPARE(modeOf(data + "/Tavelko"), 0700);
        QCOMPARE(modeOf(cache + "/Tavelko"), 0700);
        QCOMPARE(Paths::supportDir(), data + "/Tavelko");
        if (!leftOpenBefore) QCOMPARE(modeOf(data), 0700); // made here, so made private
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
