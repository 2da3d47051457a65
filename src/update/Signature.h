#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>

// The signature of an application bundle (a folder "Tavelko.app/" with bin/, share/, ...).
//
// The bundle's folder "signature" holds two files:
// - "manifest": UTF-8 text, one line per entry of the bundle other than the signature folder,
//   sorted by path (bytewise), after a header naming the signing key and the bundle's build
//   number:
//       tavelko-signature 1
//       key <public key, 64 hex digits>
//       build <build number, decimal>
//       d 0755 - .
//       d 0755 - bin
//       f 0755 <size in bytes, decimal> <SHA-256, 64 hex digits> bin/tavelko
//   Entries are folders ("d") and regular files ("f") with their permission bits in octal;
//   a link or any other kind of entry cannot be signed.
// - "manifest.sig": the 64-byte Ed25519 signature of "manifest".
//
// A bundle satisfies a requirement (an Ed25519 public key, and the build it must be) when
// "manifest.sig" is that key's signature of "manifest", the build in its header is the one
// required, and "manifest" is exactly the manifest of the bundle as it is now, with that key
// and build in its header: a missing, changed or extra file, a changed mode, a link or a stray
// file in the signature folder all fail. The build is signed with the files, so a bundle
// cannot be offered as a build it was not signed as.
//
// Blocking file work; any thread.
namespace Signature {

inline constexpr const char* folder = "signature";
inline constexpr int keySize = 32;
inline constexpr int signatureSize = 64;
inline constexpr qint64 maxManifestBytes = 64 << 20;

// What a new version must satisfy.
struct Requirement {
    std::optional<QByteArray> key;   // the Ed25519 public key; none: nothing can be checked
    std::optional<qint64> build;     // the build on offer: the bundle must be signed as it
    std::optional<qint64> newerThan; // the running build: the signed build must be greater
};

// The entries a manifest lists, by path relative to the bundle ("." for the bundle itself).
struct Listed {
    bool folder = false;
    unsigned mode = 0; // permission bits
    qint64 size = 0;   // files only
    QByteArray sha256; // files only, raw
};
struct SignedList {
    qint64 build = 0;
    std::map<QByteArray, Listed> entries;
    qint64 fileBytes = 0; // the listed files' sizes together
};

// Reasons a check fails, as the user reads them.
QString cannotCheckText(); // "Couldn't check the new version's signature"
QString mismatchText();    // "The new version's signature didn't match"

// Throws UpdateError with cannotCheckText() when there is no key or bundle is not a folder;
// with mismatchText() (followed by the reason in parentheses for a build or an entry that is
// not as signed) when the bundle does not satisfy the requirement.
void verify(const QString& bundle, const Requirement& requirement);
inline void verify(const QString& bundle, const std::optional<QByteArray>& key) {
    verify(bundle, Requirement{key, std::nullopt, std::nullopt});
}

// The signed list in manifest, once signature is the required key's signature of it and its
// build satisfies the requirement; throws as verify() does. For unpacking an archive, where
// the list arrives before the files.
SignedList readList(const QByteArray& manifest, const QByteArray& signature,
                    const Requirement& requirement);

// mismatchText() with the reason why, as verify() throws it.
QString mismatchText(const QString& reason);

// The key a bundle is signed with, when its signature is intact (the signature of "manifest"
// checks out with the key its header names); file contents are not hashed.
std::optional<QByteArray> keyOf(const QString& bundle);

// Makes a key pair: the private key as PKCS#8 PEM at privatePath, created with mode 0600 and
// never over an existing file. Gives the raw public key, or the error text.
struct KeyResult {
    QByteArray publicKey;
    QString error;
};
KeyResult generateKey(const QString& privatePath);
// The raw public key of the private key at privatePath, or the error text.
KeyResult publicKeyOf(const QString& privatePath);

// Writes the bundle's signature folder (replacing an earlier one) signed by the private key at
// privatePath, naming the bundle as build. The error text, or nothing.
std::optional<QString> sign(const QString& bundle, const QString& privatePath, qint64 build);

// The manifest of the bundle as it is now, with key and build in its header; nothing, with the
// reason in error, when the bundle holds an entry that cannot be signed.
std::optional<QByteArray> manifestOf(const QString& bundle, const QByteArray& key, qint64 build,
                                     QString* error = nullptr);

} // namespace Signature
