#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates every missing folder of path with mode 0700, so a new folder is never readable by
// others, not even for a moment. When `own` is given, the application's own folder at that
// level and everything under it is also narrowed to 0700 when an earlier build left it wider.
QString ensurePrivateDir(const QString& path, const QString& own) {
    const QString clean = QDir::cleanPath(path);
    QString at;
    const QStringList parts = clean.split(u'/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        at += (i == 0 ? QString() : QStringLiteral("/")) + parts[i];
        if (at.isEmpty()) continue;
        const QByteArray native = QFile::encodeName(at);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) break;
        if (!own.isEmpty() && at.size() >= own.size() && at.startsWith(own)) {
            struct stat st {};
            if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
                ::chmod(native.constData(), st.st_mode & 07700);
        }
    }
    return path;
}

QString dataRoot() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tavelko");
}

QString cacheRoot() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/Tavelko");
}

} // namespace

namespace Paths {

QString supportDir() {
    return ensurePrivateDir(dataRoot(), dataRoot());
}

QString pendingDir() {
    return ensurePrivateDir(dataRoot() + QStringLiteral("/待上传"), dataRoot());
}

QString damagedDir() {
    return ensurePrivateDir(dataRoot() + QStringLiteral("/damaged"), dataRoot());
}

QString tempDir() {
    return ensurePrivateDir(cacheRoot() + QStringLiteral("/tmp"), cacheRoot());
}

QString configDir() {
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/tavelko");
    return ensurePrivateDir(root, root);
}

} // namespace Paths
