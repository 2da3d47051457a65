/*
 * Turns a folder into a canonical text of its entries, signs that text with Ed25519, and checks a
 * folder against a signed text. sign() and verify() both take the text from manifestOf(), so a
 * change to how a line is written there must be matched in parseEntry() and makes bundles signed
 * earlier fail. verify() lets readList() settle the signature and the header first, and only then
 * hashes the bundle and compares the two texts byte for byte. File helpers report failure as an
 * empty result, some with a text; readList() and verify() throw UpdateError. No state is kept
 * between calls except the files on disk.
 */
#include "update/Signature.h"

#include "common/Error.h"
#include "common/Text.h"

#include <QDir>
#include <QFile>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Signature {

namespace {

// The closing line break is part of the value: manifestOf() starts its text with it and keyOf()
// matches it as a prefix, while readList() has to add the break back to a split line before
// comparing.
constexpr const char* header = "tavelko-signature 1\n";

// Lets unique_ptr release OpenSSL objects, so each early return below frees them.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Owns a descriptor and closes it on every way out; a negative one, from a failed open, is left
// alone. Copying is deleted because two owners would close the same number twice, the second time
// perhaps on a file opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Takes the error number as an argument, so the caller reads errno before the Qt calls here can
// change it.
QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
// The reverse of nativePath()'s encoding, for messages and for handing a path to QFile.
QString display(const fs::path& p) {
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
}
// cleanPath() drops a trailing slash and doubled separators, so "X.app/" and "X.app" give the same
// root and the relative paths manifestOf() derives from it come out alike.
fs::path nativePath(const QString& path) {
    return fs::path(QFile::encodeName(QDir::cleanPath(path)).toStdString());
}

// SHA-256 of the regular file at path, never through a link; nothing with the reason in error.
std::optional<QByteArray> sha256(const fs::path& path, QString* error) {
    // O_NOFOLLOW refuses a link only as the last part of the path. The type is then read from the
    // open descriptor rather than the path, so what is checked is the very file that gets read.
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only a failed open has a meaningful errno here; a path that opens but is a folder or a
        // device is reported as EINVAL.
        if (error)
            *error = display(path) + QStringLiteral(": ") + errnoText(file.fd < 0 ? errno : EINVAL);
        return std::nullopt;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // Hashed in pieces of 1 MiB, so memory use doesn't grow with the file.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        // A signal can interrupt a read before any data arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = display(path) + QStringLiteral(": ") + errnoText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(digest), int(size));
}

// A small file read whole, never through a link; nothing when it is not a regular file of at
// most limit bytes.
std::optional<QByteArray> readSmall(const fs::path& path, qint64 limit) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The size is tested before reading, so an oversized file costs nothing.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
        return std::nullopt;
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buffer, n);
        // Tested again because the file can grow after fstat(); this keeps data bounded whatever
        // the earlier size said.
        if (data.size() > limit) return std::nullopt;
    }
    return data;
}

// Replaces the file's content and sets mode 0644 explicitly, so the result doesn't depend on the
// umask. The flush comes before success is reported because write() may only have filled QFile's
// buffer, and a full disk would show up later. error must not be null.
bool writeFile(const fs::path& path, const QByteArray& data, QString* error) {
    QFile file(display(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size() ||
        !file.flush()) {
        *error = file.errorString();
        return false;
    }
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return true;
}

// Null for a key of the wrong length or one OpenSSL refuses, which readList() and verify() use as
// their test for a usable key.
Pkey publicKey(const QByteArray& raw) {
    if (raw.size() != keySize) return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.constData()),
                                            size_t(raw.size())));
}

// True only when everything succeeds: an unusable key, a signature that isn't 64 bytes and an
// OpenSSL error all count as not valid.
bool signatureValid(const QByteArray& key, const QByteArray& message, const QByteArray& signature) {
    Pkey pkey = publicKey(key);
    MdCtx ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; for the same reason the message is
    // passed whole in one call instead of through updates.
    if (!pkey || !ctx || signature.size() != signatureSize ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Compared with 1 because failures can come back as 0 or as a negative number, which would
    // read as true.
    return EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            size_t(message.size())) == 1;
}

// The key type is checked as well as the parsing, since a PEM file may hold an RSA or EC key that
// loads without trouble. error must not be null.
Pkey readPrivateKey(const QString& path, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    FILE* file = std::fopen(name.constData(), "rb");
    if (!file) {
        *error = path + QStringLiteral(": ") + errnoText(errno);
        return nullptr;
    }
    Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        *error = path + QStringLiteral(": not an Ed25519 private key");
        return nullptr;
    }
    return key;
}

// size goes in as the room available and comes back as the length written. Empty when OpenSSL
// fails or the length isn't 32.
QByteArray rawPublicKey(EVP_PKEY* key) {
    QByteArray raw(keySize, '\0');
    size_t size = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) !=
            1 ||
        size != size_t(keySize))
        return {};
    return raw;
}

// The signature folder holds exactly the manifest and its signature, both regular files.
bool signatureFolderClean(const fs::path& dir) {
    // lstat() rather than stat(), so a link to a folder is refused here, as links are among the
    // entries below.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    int seen = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if ((name != "manifest" && name != "manifest.sig") ||
            ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        ++seen;
    }
    // Names within a folder are unique and only two pass the test above, so a count of 2 means
    // both are present. A listing that broke off with an error fails too.
    return !ec && seen == 2;
}

// A decimal number of at most 18 digits (no sign, no leading blanks).
std::optional<qint64> decimal(const QByteArray& text) {
    // 18 digits reach at most 999999999999999999, below the qint64 maximum of about 9.22e18, so
    // the loop can't overflow. Leading zeros are accepted: "007" gives 7.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Permission bits as manifestOf() writes them: four octal digits.
std::optional<unsigned> octalMode(const QByteArray& text) {
    // Four digits keep the value within 07777. "0755" goes 0, 7, 61, 493, which is 0755 in
    // decimal.
    if (text.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + unsigned(c - '0');
    }
    return value;
}

// One entry line: "d MMMM - PATH" or "f MMMM SIZE SHA256 PATH".
bool parseEntry(const QByteArray& line, QByteArray* path, Listed* listed) {
    // The split serves only the fields before the path. A path may itself contain spaces, so it is
    // cut from the line by offset further down. On failure listed may already be partly filled, so
    // callers must discard it.
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 4 || fields[0].size() != 1) return false;
    const std::optional<unsigned> mode = octalMode(fields[1]);
    if (!mode) return false;
    listed->mode = *mode;
    qsizetype start = 0;
    if (fields[0] == "d" && fields[2] == "-") {
        listed->folder = true;
        // Skips "d ", the mode and its space, then "- ". For "d 0755 - bin" that is 2 + 4 + 1 + 2
        // = 9, where "bin" begins.
        start = 2 + fields[1].size() + 1 + 2;
    } else if (fields[0] == "f" && fields.size() >= 5) {
        const std::optional<qint64> size = decimal(fields[2]);
        // fromHex() skips characters that aren't hex digits, so the result is encoded again and
        // compared. This leaves one spelling for a digest, 64 lowercase digits.
        const QByteArray digest = QByteArray::fromHex(fields[3]);
        if (!size || fields[3].size() != 64 || digest.toHex() != fields[3]) return false;
        listed->size = *size;
        listed->sha256 = digest;
        // For a size of "120" this is 2 + 4 + 1 + 3 + 1 + 64 + 1 = 76, the first byte of the path.
        start = 2 + fields[1].size() + 1 + fields[2].size() + 1 + fields[3].size() + 1;
    } else {
        return false;
    }
    *path = line.mid(start);
    return !path->isEmpty();
}

} // namespace

QString mismatchText(const QString& reason) {
    return tx("新版本的签名不对，没有安装（%1）", "The new version's signature didn't match (%1)")
        .arg(reason);
}

// Checks in a fixed order: usable key, signature over the raw bytes, header, build rules, then
// entries. Nothing in the text is parsed until the signature has passed.
SignedList readList(const QByteArray& manifest, const QByteArray& signature,
                    const Requirement& requirement) {
    if (!requirement.key || requirement.key->size() != keySize || !publicKey(*requirement.key))
        throw UpdateError(cannotCheckText());
    if (!signatureValid(*requirement.key, manifest, signature)) throw UpdateError(mismatchText());
    // Signed by the required key from here on; still read as untrusted text.
    const QList<QByteArray> lines = manifest.split('\n');
    // Text ending in a line break splits into a last empty piece, so three header lines make four
    // pieces. Requiring that empty piece rejects a list whose last line is cut short.
    if (lines.size() < 4 || !lines.last().isEmpty() || lines[0] + '\n' != header ||
        lines[1] != "key " + requirement.key->toHex() || !lines[2].startsWith("build "))
        throw UpdateError(mismatchText());
    const std::optional<qint64> build = decimal(lines[2].mid(6));
    if (!build) throw UpdateError(mismatchText());
    // An equal build is refused too: with 120 running, 120 fails and 121 passes.
    if (requirement.newerThan && *build <= *requirement.newerThan)
        throw UpdateError(mismatchText(tx("签名里是版本 %1，不比正在运行的版本 %2 新",
                                          "signed as build %1, not newer than the running build %2")
                                           .arg(*build)
                                           .arg(*requirement.newerThan)));
    if (requirement.build && *build != *requirement.build)
        throw UpdateError(mismatchText(
            tx("签名里是版本 %1，提供的是版本 %2", "signed as build %1, offered as build %2")
                .arg(*build)
                .arg(*requirement.build)));

    SignedList list;
    list.build = *build;
    // Starts after the three header lines and stops before the empty last piece.
    for (qsizetype i = 3; i + 1 < lines.size(); ++i) {
        QByteArray path;
        Listed listed;
        // The sum is tested by subtraction, since adding first could overflow. emplace() reports
        // false for a path already listed, so a duplicate fails the whole list.
        if (!parseEntry(lines[i], &path, &listed) ||
            listed.size > std::numeric_limits<qint64>::max() - list.fileBytes ||
            !list.entries.emplace(path, listed).second)
            throw UpdateError(mismatchText());
        list.fileBytes += listed.size;
    }
    return list;
}

QString cannotCheckText() {
    return tx("没法检查新版本的签名", "Couldn't check the new version's signature");
}

QString mismatchText() {
    return tx("新版本的签名不对，没有安装", "The new version's signature didn't match");
}

// Walks the bundle and hashes each regular file, so the time taken grows with the bundle's size.
// The result depends only on names, modes, sizes and contents plus the given key and build;
// timestamps and owners play no part.
std::optional<QByteArray> manifestOf(const QString& bundle, const QByteArray& key, qint64 build,
                                     QString* error) {
    // error may be null, as when verify() calls without it.
    auto fail = [error](const QString& why) -> std::optional<QByteArray> {
        if (error) *error = why;
        return std::nullopt;
    };
    const fs::path root = nativePath(bundle);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return fail(bundle + QStringLiteral(": ") + errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return fail(bundle + QStringLiteral(": not a folder"));

    // The path is kept beside the finished line because sorting goes by path; the lines themselves
    // begin with the type and mode.
    struct Entry {
        std::string path;
        std::string line;
    };
    std::vector<Entry> entries;
    auto mode = [](const struct stat& s) {
        char text[8];
        // The mask drops the file type and keeps the permission bits along with setuid, setgid and
        // sticky: 0100644 becomes "0644".
        std::snprintf(text, sizeof text, "%04o", unsigned(s.st_mode & 07777));
        return std::string(text);
    };
    // Must come before the walk, which reuses st for each entry; here it still describes the root.
    entries.push_back({".", "d " + mode(st) + " - ."});

    std::error_code ec;
    // With these options the walk doesn't descend through links to folders, and a folder it can't
    // open sets ec instead of being skipped.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string relative = path.lexically_relative(root).generic_string();
        // The signature can't cover itself, so its folder is left out and not entered. Only the
        // one at the top matches: a folder "share/signature" is listed like any other.
        if (relative == folder) {
            it.disable_recursion_pending();
            continue;
        }
        // Entries are separated by line breaks, so a name containing one could read as two
        // entries.
        if (relative.find('\n') != std::string::npos || relative.find('\r') != std::string::npos)
            return fail(display(path) + QStringLiteral(": a line break in a file name"));
        // lstat() describes the link itself; stat() would report its target and the link branch
        // below would not be reached.
        if (::lstat(path.c_str(), &st) != 0)
            return fail(display(path) + QStringLiteral(": ") + errnoText(errno));
        if (S_ISDIR(st.st_mode)) {
            entries.push_back({relative, "d " + mode(st) + " - " + relative});
        } else if (S_ISREG(st.st_mode)) {
            // sha256() gets error directly, so its own reason reaches the caller.
            const std::optional<QByteArray> digest = sha256(path, error);
            if (!digest) return std::nullopt;
            entries.push_back({relative, "f " + mode(st) + " " + std::to_string(st.st_size) + " " +
                                             digest->toHex().toStdString() + " " + relative});
        } else if (S_ISLNK(st.st_mode)) {
            return fail(display(path) + QStringLiteral(": a link"));
        } else {
            return fail(display(path) + QStringLiteral(": neither a file nor a folder"));
        }
    }
    // An error ends the loop just as the last entry does. Without this test a walk that broke off
    // would yield a manifest with entries missing.
    if (ec)
        return fail(bundle + QStringLiteral(": ") + QString::fromLocal8Bit(ec.message().c_str()));

    // Directory order varies between file systems, so the lines need an order of their own for
    // equal bundles to give equal text.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    QByteArray text = header;
    text += "key " + key.toHex() + '\n';
    text += "build " + QByteArray::number(build) + '\n';
    for (const Entry& entry : entries)
        text += QByteArray::fromStdString(entry.line) + '\n';
    return text;
}

// Goes from cheap to costly: folder layout, two bounded reads, signature, and only then hashing
// the whole bundle. A bundle with a bad signature is turned away before its files are read.
void verify(const QString& bundle, const Requirement& requirement) {
    if (!requirement.key || requirement.key->size() != keySize || !publicKey(*requirement.key))
        throw UpdateError(cannotCheckText());
    const fs::path root = nativePath(bundle);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UpdateError(cannotCheckText());

    const fs::path dir = root / folder;
    if (!signatureFolderClean(dir)) throw UpdateError(mismatchText());
    const std::optional<QByteArray> manifest = readSmall(dir / "manifest", maxManifestBytes);
    // The limit refuses a signature above 64 bytes; a shorter one is caught in signatureValid().
    const std::optional<QByteArray> signature = readSmall(dir / "manifest.sig", signatureSize);
    if (!manifest || !signature) throw UpdateError(mismatchText());
    const SignedList list = readList(*manifest, *signature, requirement);
    // The signed text must be exactly what the bundle is now, named for the required key and
    // the build it was signed as.
    const std::optional<QByteArray> actual = manifestOf(bundle, *requirement.key, list.build);
    // Comparing whole texts catches missing, extra and changed entries at once. It also refuses an
    // unusual spelling readList() accepts: "build 007" is read as 7 and written back as "build 7".
    if (!actual || *actual != *manifest) throw UpdateError(mismatchText());
}

// The key is taken from the manifest it checks, so a result tells who signed the list, not whether
// that signer is the one wanted. Deciding that is up to the caller, as is verify() for the files.
std::optional<QByteArray> keyOf(const QString& bundle) {
    const fs::path dir = nativePath(bundle) / folder;
    const std::optional<QByteArray> manifest = readSmall(dir / "manifest", maxManifestBytes);
    const std::optional<QByteArray> signature = readSmall(dir / "manifest.sig", signatureSize);
    if (!manifest || !signature || !manifest->startsWith(header)) return std::nullopt;
    const qsizetype start = qsizetype(std::strlen(header));
    const qsizetype newline = manifest->indexOf('\n', start);
    const QByteArray line = manifest->mid(start, newline - start);
    // "key " plus two hex digits for each of 32 bytes makes 68 characters.
    if (newline < 0 || !line.startsWith("key ") || line.size() != 4 + 2 * keySize)
        return std::nullopt;
    const QByteArray key = QByteArray::fromHex(line.mid(4));
    // As in parseEntry(), encoding again rejects uppercase digits and characters fromHex()
    // skipped.
    if (key.size() != keySize || key.toHex() != line.mid(4) ||
        !signatureValid(key, *manifest, *signature))
        return std::nullopt;
    return key;
}

KeyResult generateKey(const QString& privatePath) {
    KeyResult result;
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        result.error = QStringLiteral("Couldn't make an Ed25519 key");
        return result;
    }
    const QByteArray name = QFile::encodeName(privatePath);
    // Created owner-only from the start; an existing key is never replaced.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.error = privatePath + QStringLiteral(": ") + errnoText(errno);
        return result;
    }
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(name.constData());
        result.error = privatePath + QStringLiteral(": ") + errnoText(errno);
        return result;
    }
    // No cipher and no passphrase are given, so the key is stored unencrypted and the file's 0600
    // mode is what restricts reading it.
    const bool written =
        PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose() stands first so the file is closed whether or not the write worked, and its result
    // counts because buffered data may fail only then. The partial file is removed, as O_EXCL
    // would otherwise refuse the next attempt at this path.
    if (std::fclose(file) != 0 || !written) {
        ::unlink(name.constData());
        result.error = privatePath + QStringLiteral(": couldn't write the key");
        return result;
    }
    result.publicKey = rawPublicKey(key.get());
    return result;
}

// readPrivateKey() fills result.error itself, leaving publicKey empty on failure.
KeyResult publicKeyOf(const QString& privatePath) {
    KeyResult result;
    Pkey key = readPrivateKey(privatePath, &result.error);
    if (key) result.publicKey = rawPublicKey(key.get());
    return result;
}

// Reversed from the other functions here: a returned text means failure, an empty optional
// success. The private key is read first, so a wrong key path leaves an existing signature folder
// untouched.
std::optional<QString> sign(const QString& bundle, const QString& privatePath, qint64 build) {
    QString error;
    Pkey key = readPrivateKey(privatePath, &error);
    if (!key) return error;
    const QByteArray raw = rawPublicKey(key.get());
    const fs::path dir = nativePath(bundle) / folder;
    std::error_code ec;
    // Starting from an empty folder matters because signatureFolderClean() refuses any stray file
    // left by an earlier signing.
    fs::remove_all(dir, ec);
    if (ec || !fs::create_directory(dir, ec) || ec)
        return display(dir) + QStringLiteral(": ") + QString::fromLocal8Bit(ec.message().c_str());
    fs::permissions(dir, fs::perms(0755), ec);

    // decimal() takes no minus sign, so a list with a negative build could not be read back.
    if (build < 0) return QStringLiteral("A build number is never negative");
    const std::optional<QByteArray> manifest = manifestOf(bundle, raw, build, &error);
    if (!manifest) return error;
    MdCtx ctx(EVP_MD_CTX_new());
    QByteArray signature(signatureSize, '\0');
    size_t size = size_t(signature.size());
    // Signs exactly the bytes written below; altering manifest between the two steps would break
    // the signature.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(manifest->constData()),
                       size_t(manifest->size())) != 1 ||
        size != size_t(signatureSize))
        return QStringLiteral("Couldn't sign the manifest");
    if (!writeFile(dir / "manifest", *manifest, &error) ||
        !writeFile(dir / "manifest.sig", signature, &error))
        return error;
    return std::nullopt;
}

} // namespace Signature
