#pragma once

#include <QString>
#include <optional>

// The update archive: a gzip-compressed tar holding the folder "Tavelko.app/". Blocking file
// work; any thread.
namespace Archive {

// Unpacks archive into the existing folder dest and nowhere else: entries with an absolute
// path or a ".." component, links of either kind and special files are refused, nothing is
// written through a link, and the whole must stay under fixed bounds of size and entry count.
// Modes are restored, owners are not. Throws RecorderError "Couldn't unpack the new version: "
// + the reason.
void extract(const QString& archive, const QString& dest);

// Writes bundle (a folder) into a new tar.gz at out with its entries under "Tavelko.app/",
// folders and regular files only, with their modes. The error text, or nothing.
std::optional<QString> pack(const QString& bundle, const QString& out);

} // namespace Archive
