#include "update/Bundle.h"

#include "update/Signature.h"

#include <QCoreApplication>
#include <QDir>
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
    if (bin.fileName() == QLatin1String("bin") && bundle.fileName().endsWith(QLatin1String(".app")))
        return bundle.filePath();
    return dir;
}

std::optional<QByteArray> RunningBundle::requirement() const {
    if (auto own = Signature::keyOf(path())) return own;
    return Bundle::configuredKey();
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
    if (key.size() != Signature::keySize || key.toHex() != hex) return std::nullopt;
    return key;
}

} // namespace Bundle
