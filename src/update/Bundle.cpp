/*
 * Answers where the running program lives, whether a package installed it, and which public key a
 * new version must be signed with. path() comes first in the key lookup, since the signature found
 * there outranks the configured key. Nothing is cached between calls.
 */
#include "update/Bundle.h"

#include "update/Signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifndef TAVELKO_UPDATE_KEY
#define TAVELKO_UPDATE_KEY ""
#endif

namespace {

QString withSlash(QString path) {
    if (!path.endsWith(u'/')) path += u'/';
    return path;
}

} // namespace

QString RunningBundle::path() const {
    const QString dir = QCoreApplication::applicationDirPath();
    const QFileInfo bin(dir);
    const QFileInfo bundle(bin.path());
    // Both names must match: /opt/Tavelko.app/bin gives /opt/Tavelko.app, while /home/u/build/bin
    // is returned whole because its parent lacks the .app ending.
    if (bin.fileName() == QLatin1String("bin") && bundle.fileName().endsWith(QLatin1String(".app")))
        return bundle.filePath();
    return dir;
}

std::optional<QByteArray> RunningBundle::requirement() const {
    if (auto own = Signature::keyOf(path())) return own;
    return Bundle::configuredKey();
}

bool RunningBundle::fromPackage() const {
    QFile marker(QCoreApplication::applicationDirPath() +
                 QStringLiteral("/../share/tavelko/installed-from"));
    // A marker that cannot be opened counts as not packaged; trimming lets the file end in a
    // newline.
    return marker.open(QIODevice::ReadOnly) && marker.read(64).trimmed() == "deb";
}

bool RunningBundle::packageSourceConfigured() const {
    return Bundle::aptSourceConfigured();
}

std::unique_ptr<RunningBundle> RunningBundle::createDefault() {
    return std::make_unique<RunningBundle>();
}

namespace Bundle {

QStringList applicationsFolders() {
    return {QStringLiteral("/opt/"),
            withSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) +
                QStringLiteral("tavelko/")};
}

bool installedProperly(const QString& bundle) {
    const QString path = withSlash(bundle);
    for (const QString& folder : applicationsFolders())
        if (path.startsWith(folder)) return true;
    return false;
}

std::optional<QByteArray> configuredKey() {
    const QByteArray hex = QByteArrayLiteral(TAVELKO_UPDATE_KEY).trimmed().toLower();
    const QByteArray key = QByteArray::fromHex(hex);
    // fromHex() skips characters that are not hex digits, so the size alone is not enough. With a
    // space among 64 digits the key still decodes to 32 bytes, but toHex() gives 64 characters
    // against 65.
    if (key.size() != Signature::keySize || key.toHex() != hex) return std::nullopt;
    return key;
}

bool aptSourceConfigured(const QString& etcApt) {
    QStringList files{etcApt + QStringLiteral("/sources.list")};
    const QDir parts(etcApt + QStringLiteral("/sources.list.d"));
    for (const QString& name :
         parts.entryList({QStringLiteral("*.list"), QStringLiteral("*.sources")}, QDir::Files))
        files << parts.filePath(name);
    for (const QString& path : files) {
        // A file that cannot be opened is skipped, so the remaining sources still count.
        QFile file(path);
        // Source lists are a few lines; a larger file is read only as far as a source could be.
        if (file.open(QIODevice::ReadOnly) && file.read(1 << 20).contains(archiveKeyring))
            return true;
    }
    return false;
}

} // namespace Bundle
