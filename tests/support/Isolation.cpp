// Linked into every test program (an object library, so that nothing has to refer to it): before
// main, and so before any QCoreApplication or QStandardPaths, points the XDG settings, data,
// cache and state folders at a fresh temporary folder of this process, whoever runs the test and
// wherever. A program a test starts inherits the folders (it shares them on purpose: a
// diagnostic mode, a helper writing the same store); only the process that made the folder
// removes it at exit. Nothing a test does can reach the user's own recordings or settings.
#include <QByteArray>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QByteArray& ownRoot() {
    static QByteArray root;
    return root;
}

void removeOwnRoot() {
    if (!ownRoot().isEmpty()) QDir(QString::fromLocal8Bit(ownRoot())).removeRecursively();
}

[[noreturn]] void refuse(const char* what) {
    std::fprintf(stderr, "test isolation: %s\n", what);
    std::_Exit(70);
}

__attribute__((constructor)) void isolateFolders() {
    QByteArray root = qgetenv("TAVELKO_TEST_ROOT");
    if (root.isEmpty()) {
        QByteArray base = qgetenv("TMPDIR");
        if (base.isEmpty()) base = "/tmp";
        QByteArray pattern = base + "/tavelko-test.XXXXXX";
        if (!::mkdtemp(pattern.data())) refuse("cannot make a temporary folder");
        root = pattern;
        ownRoot() = root;
        std::atexit(removeOwnRoot);
        ::setenv("TAVELKO_TEST_ROOT", root.constData(), 1);
    }
    const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "/config"},
                                                           {"XDG_DATA_HOME", "/data"},
                                                           {"XDG_CACHE_HOME", "/cache"},
                                                           {"XDG_STATE_HOME", "/state"}};
    for (const auto& [variable, sub] : folders) {
        const QByteArray path = root + sub;
        QDir().mkpath(QString::fromLocal8Bit(path));
        ::setenv(variable, path.constData(), 1);
    }
    // The check: the folders the application asks for are now inside root.
    const QString prefix = QString::fromLocal8Bit(root) + u'/';
    for (const auto location :
         {QStandardPaths::GenericDataLocation, QStandardPaths::GenericConfigLocation,
          QStandardPaths::GenericCacheLocation}) {
        if (!QStandardPaths::writableLocation(location).startsWith(prefix))
            refuse("the application's folders are not the test's own");
    }
}

} // namespace
