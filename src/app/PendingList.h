#pragma once

#include "app/Records.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The recordings waiting for upload: the pending folder, which is the truth, and the pending
// list in the user-defaults store, which only adds names, times and upload keys to its files.
// Every change of the list is one locked read-modify-write of the store (Defaults::update), so
// another process's changes survive; the store runs each change twice (on this process's view,
// then on the file under its lock), and both runs give a recording the same key and name.
// Each returns the list as it stands after the change.
//
// Used by the upload queue, recovery and the tests alike. Any thread: everything goes through
// the defaults store and the file system only.
namespace PendingList {

// Whether name is a plain file name of a regular file (not a link) in the pending folder: the
// only kind of file the queue opens, uploads or deletes.
bool isQueuable(const QString& name);

// The recordings in the pending folder (regular "*.m4a" files with plain names), oldest first.
struct File {
    QString file;
    QDateTime modified;
};
QList<File> files();

QList<Pending> read();
// Stores record, replacing a record of the same file (keeping its stereo flag and computer mode
// when record has none). A record without a key keeps the stored record's key, or gets a new
// one; a name another pending or recently uploaded recording has is told apart by its seconds,
// then a counter.
QList<Pending> store(const Pending& record);
// Removes the record of file (after its upload, or when it cannot be queued).
QList<Pending> drop(const QString& file);
// Makes the list match the folder: drops records whose file is gone (or is no regular file),
// adopts recordings in the folder that have no record (named from the file's time), keeps one
// record per file, and gives a key to a record an older build wrote without one.
QList<Pending> refresh();
// The lock file an upload pass claims before it sends file (in the pending folder, hidden).
QString claimPath(const QString& file);

} // namespace PendingList
