/*
 * Unpacks a gzipped tar holding one app bundle into an existing folder, checking it against a
 * signed list as it streams, and packs a bundle into such an archive. Both directions depend on
 * one entry order: bundle folder, signature folder, manifest, manifest signature, then the rest.
 * Unpacking holds the manifest in memory until its signature arrives and the list is read; from
 * then on an entry is looked up in that list before its header is written, and file data is hashed
 * while it goes to disk. Unpacking reports failure by throwing UpdateError, packing by returning a
 * text.
 */
#include "update/Archive.h"

#include "common/Error.h"
#include "common/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Archive {

namespace {

// Far above any real release, low enough that a hostile archive cannot fill the disk.
constexpr qint64 maxBytes = qint64(4) << 30;
// Counted after the path and type checks, with folders and the signature entries included: entry
// 200'000 still passes, the next one throws.
constexpr int maxEntries = 200'000;

// Deleters for unique_ptr, so a throw or early return anywhere below still releases the libarchive
// handle. Readers and writers share the type archive but need different free calls, hence two
// structs.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// For archives that can't be read, disk errors and entries of a refused shape. Disagreement with
// the signed list throws UpdateError with a Signature text instead. Being noreturn, it lets
// callers use a value straight after the check that guards it.
[[noreturn]] void unpackError(const QString& reason) {
    throw UpdateError(tx("没法解开新版本的压缩包：", "Couldn't unpack the new version: ") + reason);
}

// libarchive returns null when it has recorded no error, so "?" stands in for the reason.
QString archiveText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("?");
}

// The entry's path made of its plain components, or nothing when it is absolute, empty or
// climbs with "..".
std::optional<QByteArray> safeRelative(const char* name) {
    // A null name is possible when libarchive has no path for the entry; it is refused like an
    // empty one.
    if (!name || !*name || name[0] == '/') return std::nullopt;
    QByteArray out;
    for (const QByteArray& part : QByteArray(name).split('/')) {
        // Empty and "." parts are dropped, so one path has one spelling for the lookups in
        // extract: "./a//b/" becomes "a/b".
        if (part.isEmpty() || part == ".") continue;
        // Refused even where it would stay inside: "a/../b" gives nothing, not "b".
        if (part == "..") return std::nullopt;
        if (!out.isEmpty()) out += '/';
        out += part;
    }
    // Reached by names made of dropped parts only, such as "./".
    if (out.isEmpty()) return std::nullopt;
    return out;
}

// pack spells the same name out for its entries. The two must stay equal, or extract refuses what
// pack writes.
const QByteArray bundleFolder = QByteArrayLiteral("Tavelko.app");

// For a wrong kind, mode or hash; size and offset disagreements use sizeText.
QString differsText(const QByteArray& relative) {
    return tx("%1 和签名的不一样", "%1 isn't what was signed")
        .arg(QString::fromLocal8Bit(relative));
}
QString sizeText(const QByteArray& relative) {
    return tx("%1 的大小和签名的不一样", "%1 has another size than signed")
        .arg(QString::fromLocal8Bit(relative));
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A running SHA-256: add takes blocks in order, and result closes the digest, so it is called
// once, after the last block.
class Sha256 final {
  public:
    Sha256() {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1)
            unpackError(QStringLiteral("SHA-256"));
    }
    void add(const void* data, size_t size) { EVP_DigestUpdate(m_ctx.get(), data, size); }
    QByteArray result() {
        // Room for the largest digest OpenSSL has; size comes back as 32 for SHA-256, and only
        // those bytes are returned.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_ctx.get(), digest, &size) != 1) return {};
        return QByteArray(reinterpret_cast<const char*>(digest), int(size));
    }

  private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m_ctx{EVP_MD_CTX_new()};
};

// The current entry's data, read whole into memory; a signature file larger than limit is no
// signature file.
QByteArray readWhole(archive* in, archive_entry* entry, qint64 limit) {
    // Checks the declared size before reading. An entry that declares none reports 0 and passes
    // here, so the loop below checks the limit again on the real data.
    if (archive_entry_size(entry) > limit) throw UpdateError(Signature::mismatchText());
    QByteArray data;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so this
        // comparison, used throughout extract, lets warnings pass and stops at failures.
        if (r < ARCHIVE_WARN) unpackError(archiveText(in));
        // The offset must equal what is already held, so a sparse file with holes is refused. The
        // size is compared with the room left: with a limit of 100 and 90 bytes held, a block of
        // 20 exceeds 10 and throws before it is appended.
        if (offset != data.size() || qint64(size) > limit - data.size())
            throw UpdateError(Signature::mismatchText());
        data.append(static_cast<const char*>(block), qsizetype(size));
    }
    return data;
}

} // namespace

// Unpacks archivePath into dest, which must already exist. Returning normally means the whole
// signed list was found and matched; a throw can come midway, and what was written by then stays
// in dest.
void extract(const QString& archivePath, const QString& dest,
             const Signature::Requirement& requirement) {
    // The destination with every link in its own path resolved, so the secure extraction's
    // link check sees only what the archive itself would create.
    const QString root = QFileInfo(dest).canonicalFilePath();
    // canonicalFilePath is empty for a path that doesn't exist, so a missing folder and a plain
    // file both end here.
    if (root.isEmpty() || !QFileInfo(root).isDir())
        unpackError(dest + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(ENOENT)));
    const QByteArray rootBytes = QFile::encodeName(root);

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) unpackError(QString::fromLocal8Bit(std::strerror(ENOMEM)));
    // Only the gzip filter and the tar format are registered, matching what pack writes;
    // libarchive won't recognise other containers such as zip.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // PERM applies the entry's mode regardless of the umask. The flag that forbids absolute paths
    // must stay out: writeHeader builds its targets from the absolute root, so it would refuse
    // them.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const QByteArray file = QFile::encodeName(archivePath);
    if (archive_read_open_filename(in.get(), file.constData(), 1 << 16) != ARCHIVE_OK)
        unpackError(archiveText(in.get()));

    const QByteArray signatureFolder = bundleFolder + '/' + Signature::folder;
    const QByteArray manifestName = signatureFolder + "/manifest";
    const QByteArray signatureName = signatureFolder + "/manifest.sig";

    // Until the list has been checked, the manifest and its signature wait in memory.
    std::optional<Signature::SignedList> list;
    // Also marks the stage: once set, no more folders are accepted and the signature must be the
    // next entry.
    std::optional<QByteArray> manifest;
    std::unique_ptr<archive_entry, EntryFree> manifestEntry;
    std::optional<unsigned> bundleMode; // the bundle folder, when it came before the list
    // Paths relative to the bundle, "." for the bundle itself, spelled like the keys of
    // list->entries so the final check can compare them.
    std::set<QByteArray> seen;
    qint64 written = 0; // file bytes written, over every entry
    int entries = 0;

    // Changes the entry's path and mode in place, so whatever has to be compared with the signed
    // list is read from the entry before this call.
    auto writeHeader = [&](archive_entry* entry, const QByteArray& relative) {
        const QByteArray target = rootBytes + '/' + relative;
        archive_entry_set_pathname(entry, target.constData());
        // Owner-independent modes only: no set-id or sticky bits from outside.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            unpackError(archiveText(out.get()));
    };
    auto finishEntry = [&] {
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            unpackError(archiveText(out.get()));
    };
    // For entries whose data is already in memory; folders pass empty data and get only a header.
    auto writeSmall = [&](archive_entry* entry, const QByteArray& relative,
                          const QByteArray& data) {
        writeHeader(entry, relative);
        if (!data.isEmpty() && archive_write_data_block(out.get(), data.constData(),
                                                        size_t(data.size()), 0) < ARCHIVE_WARN)
            unpackError(archiveText(out.get()));
        finishEntry();
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) unpackError(archiveText(in.get()));
        const char* name = archive_entry_pathname(entry);
        const std::optional<QByteArray> relative = safeRelative(name);
        if (!relative)
            unpackError(QStringLiteral("\"") + QString::fromLocal8Bit(name ? name : "") +
                        tx("\" 的路径不安全", "\" has an unsafe path"));
        const mode_t type = archive_entry_filetype(entry);
        // A hard link in a tar can carry the type of a regular file, so the link fields are tested
        // as well as the type.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
            (type != AE_IFREG && type != AE_IFDIR))
            unpackError(QStringLiteral("\"") + QString::fromLocal8Bit(*relative) +
                        tx("\" 不是普通文件或文件夹", "\" is neither a file nor a folder"));
        if (++entries > maxEntries) unpackError(tx("文件太多", "too many files"));
        const QString shown = QString::fromLocal8Bit(*relative);

        if (!list) {
            // Before the list only the folders that hold it, then the list and its signature.
            if (type == AE_IFDIR && !manifest &&
                ((*relative == bundleFolder && !bundleMode) || *relative == signatureFolder)) {
                // Taken with all twelve mode bits before writeSmall strips the upper three from
                // the entry; it can be compared only once the list is known.
                if (*relative == bundleFolder) bundleMode = archive_entry_perm(entry) & 07777;
                writeSmall(entry, *relative, {});
            } else if (type == AE_IFREG && !manifest && *relative == manifestName) {
                manifest = readWhole(in.get(), entry, Signature::maxManifestBytes);
                // libarchive reuses its entry object for the next header, so a copy keeps the
                // manifest's metadata until the signature has been read.
                manifestEntry.reset(archive_entry_clone(entry));
            } else if (type == AE_IFREG && manifest && *relative == signatureName) {
                const QByteArray signature = readWhole(in.get(), entry, Signature::signatureSize);
                list = Signature::readList(*manifest, signature, requirement);
                // Tests the signed total once, up front; the data loop below then holds the bytes
                // written to that total.
                if (list->fileBytes > maxBytes) unpackError(tx("内容太大", "too large"));
                // The bundle folder was written before anything could vouch for it, so its kind
                // and mode are checked now. Entering "." in seen makes a second bundle folder
                // entry fail as a duplicate.
                if (bundleMode) {
                    const auto it = list->entries.find(".");
                    if (it == list->entries.end() || !it->second.folder ||
                        it->second.mode != *bundleMode)
                        throw UpdateError(Signature::mismatchText(differsText(bundleFolder)));
                    seen.insert(".");
                }
                // The manifest reaches the disk only after readList has returned. These two files
                // and their folder are not entered in seen, so a list naming them would fail the
                // final check as incomplete.
                writeSmall(manifestEntry.get(), manifestName, *manifest);
                writeSmall(entry, signatureName, signature);
                manifestEntry.reset();
            } else {
                // Anything out of order ends here, such as an app file ahead of the signature,
                // since it couldn't be checked on arrival.
                throw UpdateError(Signature::cannotCheckText());
            }
            continue;
        }

        // Everything after the list is in it, once, as it was signed.
        QByteArray inBundle;
        // Turns the archive path into a key of the list: the bundle folder becomes ".",
        // "Contents/x" inside it stays "Contents/x", and a path outside the bundle leaves inBundle
        // empty, which is refused as unsigned.
        if (*relative == bundleFolder)
            inBundle = ".";
        else if (relative->startsWith(bundleFolder + '/'))
            inBundle = relative->mid(bundleFolder.size() + 1);
        const auto listed = list->entries.find(inBundle);
        if (inBundle.isEmpty() || listed == list->entries.end())
            throw UpdateError(
                Signature::mismatchText(tx("%1 没有签名", "%1 isn't signed").arg(shown)));
        if (!seen.insert(inBundle).second)
            throw UpdateError(
                Signature::mismatchText(tx("%1 出现了两次", "%1 comes twice").arg(shown)));
        const Signature::Listed& expected = listed->second;
        // The mode is compared with the set-id and sticky bits included, although writeHeader then
        // leaves them off the disk.
        if (expected.folder != (type == AE_IFDIR) ||
            expected.mode != (archive_entry_perm(entry) & 07777))
            throw UpdateError(Signature::mismatchText(differsText(*relative)));
        // An unset size would read as 0 and could match an empty file, so it has to be set
        // explicitly.
        if (!expected.folder &&
            (!archive_entry_size_is_set(entry) || archive_entry_size(entry) != expected.size))
            throw UpdateError(Signature::mismatchText(sizeText(*relative)));

        writeHeader(entry, *relative);
        if (type == AE_IFREG) {
            Sha256 hash;
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            qint64 got = 0;
            for (;;) {
                const int rr = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr < ARCHIVE_WARN) unpackError(archiveText(in.get()));
                // Written whole and in order, never past the signed size: a hole or a block
                // beyond it stops the file before it reaches the disk.
                if (offset != got || qint64(size) > expected.size - got ||
                    qint64(size) > list->fileBytes - written)
                    throw UpdateError(Signature::mismatchText(sizeText(*relative)));
                // Hashes the same buffer that is written next, so the digest covers the bytes
                // handed to the disk writer.
                hash.add(block, size);
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    unpackError(archiveText(out.get()));
                got += qint64(size);
                written += qint64(size);
            }
            // The loop stops data that runs over; this catches data that ends early, such as 80
            // bytes of a signed 100.
            if (got != expected.size)
                throw UpdateError(Signature::mismatchText(sizeText(*relative)));
            // The hash is known only after the last block, so a file that fails here already has
            // its bytes in dest.
            if (hash.result() != expected.sha256)
                throw UpdateError(Signature::mismatchText(differsText(*relative)));
        }
        finishEntry();
    }
    if (!list) throw UpdateError(Signature::cannotCheckText());
    // Signed entries that never arrived, so an archive cut off between two entries fails too.
    for (const auto& [path, listed] : list->entries) {
        if (!seen.count(path)) {
            const QByteArray name = path == "." ? bundleFolder : bundleFolder + '/' + path;
            throw UpdateError(Signature::mismatchText(
                tx("缺少 %1", "%1 is missing").arg(QString::fromLocal8Bit(name))));
        }
    }
    // Folder modes and times are applied here, after their contents were written.
    if (archive_write_close(out.get()) != ARCHIVE_OK) unpackError(archiveText(out.get()));
}

// Writes bundle to outPath as a gzipped tar. Returns nothing on success, otherwise the reason; a
// failure partway can leave an incomplete file at outPath.
std::optional<QString> pack(const QString& bundle, const QString& outPath) {
    const fs::path root(QFile::encodeName(QDir::cleanPath(bundle)).toStdString());
    struct Item {
        std::string relative; // "" for the bundle itself
        fs::path path;
    };
    // The iterator yields only what lies below root, so the bundle folder itself is put in by
    // hand, with an empty relative path.
    std::vector<Item> items{{"", root}};
    std::error_code ec;
    // Links to folders are listed but not entered; the lstat check below then refuses them. An
    // error sets ec and ends the loop, so it has to be tested afterwards.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec))
        items.push_back({it->path().lexically_relative(root).generic_string(), it->path()});
    if (ec) return bundle + QStringLiteral(": ") + QString::fromLocal8Bit(ec.message().c_str());
    // The signature first, so the unpacking checks every later entry as it arrives.
    const auto rank = [](const std::string& relative) {
        const std::string signature = Signature::folder;
        if (relative.empty()) return 0;
        if (relative == signature) return 1;
        if (relative == signature + "/manifest") return 2;
        if (relative == signature + "/manifest.sig") return 3;
        return 4;
    };
    // Within one rank the order is by bytes, and a prefix sorts first: "Contents" comes before
    // "Contents/a", so a folder precedes what it holds. It also makes the entry order independent
    // of the directory's own.
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        const int ra = rank(a.relative), rb = rank(b.relative);
        return ra != rb ? ra < rb : a.relative < b.relative;
    });

    std::unique_ptr<archive, WriteFree> out(archive_write_new());
    archive_write_add_filter_gzip(out.get());
    archive_write_set_format_pax_restricted(out.get());
    const QByteArray outName = QFile::encodeName(outPath);
    if (archive_write_open_filename(out.get(), outName.constData()) != ARCHIVE_OK)
        return archiveText(out.get());

    std::vector<char> buffer(1 << 20);
    for (const Item& item : items) {
        struct stat st {};
        // lstat looks at a link itself rather than its target, so links are refused here, as
        // extract would refuse them.
        if (::lstat(item.path.c_str(), &st) != 0)
            return QFile::decodeName(item.path.c_str()) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(std::strerror(errno));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return QFile::decodeName(item.path.c_str()) +
                   QStringLiteral(": neither a file nor a folder");
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        const std::string name = "Tavelko.app" + (item.relative.empty() ? "" : "/" + item.relative);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        // In a tar the size stands ahead of the data, so exactly this many bytes have to follow.
        archive_entry_set_size(entry.get(), S_ISREG(st.st_mode) ? st.st_size : 0);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            return archiveText(out.get());
        if (!S_ISREG(st.st_mode)) continue;
        // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
        const int fd = ::open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return QFile::decodeName(item.path.c_str()) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(std::strerror(errno));
        // Reads up to the size in the header: 2.5 MiB takes at least three reads through the 1 MiB
        // buffer. Bytes added to the file meanwhile are left out.
        qint64 left = st.st_size;
        while (left > 0) {
            const ssize_t n =
                ::read(fd, buffer.data(), size_t(std::min<qint64>(left, qint64(buffer.size()))));
            // A read interrupted by a signal is repeated; nothing was consumed.
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 with bytes still due means the file shrank. The entry would fall short
            // of its header, so packing stops.
            if (n <= 0 || archive_write_data(out.get(), buffer.data(), size_t(n)) != n) {
                ::close(fd);
                return QFile::decodeName(item.path.c_str()) +
                       QStringLiteral(": couldn't be read whole");
            }
            left -= n;
        }
        ::close(fd);
    }
    // Closing writes the end of the tar and flushes gzip, so an error such as a full disk may show
    // up only here.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return archiveText(out.get());
    return std::nullopt;
}

} // namespace Archive
