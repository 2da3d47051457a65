#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The signature of an application bundle (a folder "Tavelko.app/" with bin/, share/, ...).
//
// The bundle's folder "signature" holds two files:
// - "manifest": UTF-8 text, one line per entry of the bundle other than the signature folder,
//   sorted by path (bytewise), after a header naming the signing key:
//       tavelko-signature 1
//       key <public key, 64 hex digits>
//       d 0755 - .
//       d 0755 - bin
//       f 0755 <SHA-256, 64 hex digits> bin/tavelko
//   Entries are folders ("d") and regular files ("f") with their permission bits in octal;
//   a link or any other kind of entry cannot be signed.
// - "manifest.sig": the 64-byte Ed25519 signature of "manifest".
//
// A bundle satisfies a requirement (an Ed25519 public key) when "manifest.sig" is that key's
// signature of "manifest" and "manifest" is exactly the manifest of the bundle as it is now,
// with that key in its header: a missing, changed or extra file, a changed mode, a link or a
// stray file in the signature folder all fail.
//
// Blocking file work; any thread.
namespace Signature {

inline constexpr const char* folder = "signature";
inline constexpr int keySize = 32;

// Reasons a check fails, as the user reads them.
QString cannotCheckText(); // "Couldn't check the new version's signature"
QString mismatchText();    // "The new version's signature didn't match"

// Throws RecorderError with cannotCheckText() when there is no requirement or bundle is not a
// folder, with mismatchText() when the bundle does not satisfy the requirement.
void verify(const QString& bundle, const std::optional<QByteArray>& requirement);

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
// privatePath. The error text, or nothing.
std::optional<QString> sign(const QString& bundle, const QString& privatePath);

// The manifest of the bundle as it is now, with key in its header; nothing, with the reason in
// error, when the bundle holds an entry that cannot be signed.
std::optional<QByteArray> manifestOf(const QString& bundle, const QByteArray& key,
                                     QString* error = nullptr);

} // namespace Signature
