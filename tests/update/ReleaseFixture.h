#pragma once

// Bundles, keys and published releases made by the update tests themselves.

#include "update/Archive.h"
#include "update/Signature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>
#include <archive.h>
#include <archive_entry.h>

namespace release {

// Writes a file (and its folders) with the given permission bits.
inline bool writeFile(const QString& path, const QByteArray& data, int mode = 0644) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// A small bundle: bin/tavelko (a shell script, 0755) and share/tavelko/version.
inline bool makeBundle(const QString& path, const QByteArray& program, const QByteArray& version) {
    return writeFile(path + "/bin/tavelko", program, 0755) &&
           writeFile(path + "/share/tavelko/version", version);
}

// A key pair in folder: the private key's path and the raw public key.
struct Key {
    QString file;
    QByteArray publicKey;
};
inline Key makeKey(const QString& folder, const QString& name) {
    Key key{folder + '/' + name + ".pem", {}};
    const Signature::KeyResult made = Signature::generateKey(key.file);
    if (made.error.isEmpty()) key.publicKey = made.publicKey;
    return key;
}

// Signs bundle as build.
inline bool sign(const QString& bundle, const Key& key, qint64 build) {
    const std::optional<QString> error = Signature::sign(bundle, key.file, build);
    if (error) qWarning("sign: %s", qPrintable(*error));
    return !error;
}

// Writes releaseDir/linux.json for build, pointing at url.
inline bool publishManifest(const QString& releaseDir, qint64 build, const QString& url,
                            const QString& deb = {}) {
    QJsonObject manifest{{"build", build}, {"version", QString("0.%1.0").arg(build)}, {"url", url}};
    if (!deb.isEmpty()) manifest.insert("deb", deb);
    return writeFile(releaseDir + "/linux.json", QJsonDocument(manifest).toJson());
}

// An archive written entry by entry, for contents no honest packer makes.
class RawArchive final {
  public:
    explicit RawArchive(const QString& path) : m_a(archive_write_new()) {
        archive_write_add_filter_gzip(m_a);
        archive_write_set_format_pax_restricted(m_a);
        archive_write_open_filename(m_a, QFile::encodeName(path).constData());
    }
    ~RawArchive() { close(); }
    void close() {
        if (m_a) {
            archive_write_close(m_a);
            archive_write_free(m_a);
            m_a = nullptr;
        }
    }
    void file(const QByteArray& name, const QByteArray& data, int mode = 0644) {
        archive_entry* e = entry(name, AE_IFREG, mode);
        archive_entry_set_size(e, data.size());
        archive_write_header(m_a, e);
        archive_write_data(m_a, data.constData(), size_t(data.size()));
        archive_entry_free(e);
    }
    void folder(const QByteArray& name, int mode = 0755) { write(entry(name, AE_IFDIR, mode)); }
    void hardlink(const QByteArray& name, const QByteArray& target) {
        archive_entry* e = entry(name, AE_IFREG, 0644);
        archive_entry_set_hardlink(e, target.constData());
        write(e);
    }
    void symlink(const QByteArray& name, const QByteArray& target) {
        archive_entry* e = entry(name, AE_IFLNK, 0777);
        archive_entry_set_symlink(e, target.constData());
        write(e);
    }

  private:
    archive_entry* entry(const QByteArray& name, unsigned type, int mode) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.constData());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, mode_t(mode));
        return e;
    }
    void write(archive_entry* e) {
        archive_write_header(m_a, e);
        archive_entry_free(e);
    }
    archive* m_a = nullptr;
};

// Every path under root with its size, except those under skip: what a step wrote shows here.
inline QStringList listing(const QString& root, const QString& skip = {}) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!skip.isEmpty() && (path == skip || path.startsWith(skip + '/'))) continue;
        out << path + ' ' + QString::number(QFileInfo(path).size());
    }
    out.sort();
    return out;
}

} // namespace release
