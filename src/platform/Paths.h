#pragma once

#include <QString>

// The application's folders on this desktop, created on every read with mode 0700 (every missing
// level), and narrowed to 0700 when an earlier build left them open to others. Any thread.
namespace Paths {
// $XDG_DATA_HOME/Tavelko.
QString supportDir();
// supportDir/待上传: recordings waiting for upload.
QString pendingDir();
// supportDir/damaged: capture files too damaged to read, set aside from recordings whose other
// track was uploaded without them, for the user or a later version to deal with.
QString damagedDir();
// The per-user disk-backed temporary folder ($XDG_CACHE_HOME/Tavelko/tmp, mode 0700):
// scratch recordings and upload forms can be gigabytes, too much for a RAM /tmp.
QString tempDir();
// $XDG_CONFIG_HOME/tavelko: the settings file.
QString configDir();
} // namespace Paths
