#pragma once

#include "app/Records.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// Keeping recordings through crashes and failed saves: moving finished audio into the pending
// folder, telling which files there may be queued, and bringing back the scratch folders of
// recordings whose process died or whose save failed.
//
// Threading: every function may run on any thread; recoverScratch() does the mixing and belongs
// on the thread pool.
namespace Recovery {

// Moves source into the pending folder under a new "UUID.m4a" name and returns that name. Across
// file systems the copy is written under a hidden name, flushed and then renamed, so the folder
// never shows a partial recording; source stays in place until the caller removes it. Throws
// UserError with the system's text ("No space left on device").
QString moveIntoPending(const QString& source);

struct Summary {
    int queued = 0;   // recordings mixed (or found moved) and recorded in the pending list
    int removed = 0;  // folders without audible audio, and abandoned empty ones
    QStringList kept; // folders kept for a later try, with the reason
    // Capture files too damaged to read that were set aside (Paths::damagedDir()) so that the
    // other track of their recording could be queued: where each went, with the reason.
    QStringList setAside;
};

// Removes the upload forms no upload holds any more, then brings back every scratch folder in
// Paths::tempDir() that no running recording holds: mixed, moved into
// the pending folder and recorded in the pending list (through the defaults store, synced),
// and only then removed; a folder with nothing audible is removed. A folder that cannot be
// saved now (full disk) stays for the next try, and so does one whose every capture file is too
// damaged to read (named in kept); a damaged file beside an intact one is set aside instead and
// the intact one queued alone. Capture files are read to their real end (CaptureReader). A
// crash at any point loses nothing: the folder remains until its record is stored, and a folder
// already moved is not queued twice.
Summary recoverScratch();

} // namespace Recovery
