#pragma once

#include "update/Signature.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// The blocking steps of an update installation and the relaunch script. Everything but
// relaunchScript() runs on a pool thread.
namespace Install {

// Paths::supportDir() + "/update", recreated by every attempt; inside it "Tavelko.tar.gz"
// (the download), "mnt" (the unpacked archive while it is used) and "Tavelko.app" (the
// verified copy the relaunch script moves into place).
QString workDir();

// Runs the program at path directly (no shell) with arguments, one pipe for its output and
// errors. Gives that output (empty unless valid UTF-8) when it exits with 0; otherwise throws
// UpdateError "<program name>: <output>". A failure to start is thrown with the platform's
// description.
QString run(const QString& path, const QStringList& arguments);

// From a downloaded archive to a verified copy of the new bundle: recreates the work folder,
// moves the archive into it, unpacks it into "mnt" ("attach") checking each entry against the
// signed list as it arrives (Archive::extract), verifies "mnt/Tavelko.app",
// copies it with /usr/bin/cp -a ("ditto") to "Tavelko.app", verifies the copy, removes the
// archive, and removes "mnt" however the steps end ("detach"). The copy's path, or the text of
// the first failure.
struct Prepared {
    QString bundle;
    std::optional<QString> error;
};
Prepared prepare(const QString& downloaded, const Signature::Requirement& requirement);

// The four-line /bin/sh script that waits for process $1 to end, swaps the bundle $3 in at $2
// (keeping $2 when that fails) and starts "$2/bin/tavelko" detached. The pid and both paths
// reach it only as arguments.
QString relaunchScript();

} // namespace Install
