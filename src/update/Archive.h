#pragma once

#include "update/Signature.h"

#include <QString>
#include <optional>

// The update archive: a gzip-compressed tar holding the folder "Tavelko.app/". Blocking file
// work; any thread.
namespace Archive {

// Unpacks archive into the existing folder dest and nowhere else, checking it against the
// bundle's signed list as it goes, so a hostile archive costs at most its signed size:
// - entries with an absolute path or a ".." component, links of either kind and special files
//   are refused, and nothing is written through a link (UpdateError "Couldn't unpack the new
//   version: " + the reason);
// - the archive must begin with the signature: the folders "Tavelko.app" and
//   "Tavelko.app/signature" (optional), then "Tavelko.app/signature/manifest" and
//   "manifest.sig"; anything else first is an archive whose signature cannot be checked
//   (Signature::cannotCheckText()). The list is checked against requirement
//   (Signature::readList) before anything but those folders is written;
// - from then on the first entry that is not in the list, comes twice, or whose kind, mode,
//   size or SHA-256 differs from it stops the unpacking (Signature::mismatchText(reason)), as
//   does a listed entry missing at the end. A file is never written beyond its signed size.
// Modes are restored, owners are not. The unpacked bundle still needs Signature::verify():
// this check reads the archive, not the files as they ended up on disk.
void extract(const QString& archive, const QString& dest,
             const Signature::Requirement& requirement);

// Writes bundle (a folder) into a new tar.gz at out with its entries under "Tavelko.app/",
// folders and regular files only, with their modes: the bundle folder, its signature folder
// and the signature's two files first, then the rest sorted by path. The error text, or
// nothing.
std::optional<QString> pack(const QString& bundle, const QString& out);

} // namespace Archive
