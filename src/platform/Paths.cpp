#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {
QString ensureDir(const QString& path, QFile::Permissions perms = {}) {
    QDir().mkpath(path);
    if (perms) QFile::setPermissions(path, perms);
    return path;
}
} // namespace

namespace Paths {

QString supportDir() {
    return ensureDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                     QStringLiteral("/Tavelko"));
}

QString pendingDir() {
    return ensureDir(supportDir() + QStringLiteral("/待上传"));
}

QString tempDir() {
    return ensureDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                         QStringLiteral("/Tavelko/tmp"),
                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace Paths
