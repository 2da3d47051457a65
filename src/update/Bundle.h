#pragma once

#include "common/Installed.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// The running application's bundle and the signature it requires of a new version. Tests
// install their own (a bundle in a temporary Applications folder, a key they made) through the
// same seam as the platform services. Any thread; the platform's own reads the file system on
// every call.
class RunningBundle : public InstalledService<RunningBundle> {
  public:
    virtual ~RunningBundle() = default;

    // The bundle folder: the folder above "bin" when the program runs as <folder>.app/bin/...;
    // otherwise the program's own folder (a build tree), which is never installed properly.
    virtual QString path() const;
    // The Ed25519 public key a new version must be signed with: the key of the running bundle's
    // own intact signature, else the key given at configure time (TAVELKO_UPDATE_KEY), else none.
    virtual std::optional<QByteArray> requirement() const;
    // Whether this copy came from a package (the package's own marker, "deb" in
    // <prefix>/share/tavelko/installed-from beside the program's folder): such a copy is
    // replaced by the system's package manager only, never by the updater.
    virtual bool fromPackage() const;
    // Whether the system's package manager has Tavelko's software source, so a new version
    // arrives with the system's software updates.
    virtual bool packageSourceConfigured() const;

    static std::unique_ptr<RunningBundle> createDefault();
};

namespace Bundle {

// The Applications folders, each ending in "/": "/opt/" and $XDG_DATA_HOME + "/tavelko/".
QStringList applicationsFolders();
// Whether the bundle lies in an Applications folder: a plain prefix test on its path with a
// final "/", without looking at the file system (".../tavelko2/..." is not inside).
bool installedProperly(const QString& bundle);
// The configure-time key (64 hex digits), or none when the build was configured without one.
std::optional<QByteArray> configuredKey();

// The file name of Tavelko's apt archive key, as the software source's Signed-By names it.
inline constexpr const char* archiveKeyring = "tavelko-archive-keyring.gpg";
// Whether an apt source under etcApt (sources.list, sources.list.d/*.list and *.sources) is
// signed with Tavelko's archive key: the one sign of Tavelko's software source that a mirror
// or a changed address keeps.
bool aptSourceConfigured(const QString& etcApt = QStringLiteral("/etc/apt"));

} // namespace Bundle
