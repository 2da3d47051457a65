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

} // namespace Bundle
