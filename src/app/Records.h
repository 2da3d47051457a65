#pragma once

#include "platform/CaptureTarget.h"

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <optional>

// A finished recording waiting in the pending folder.
struct Pending {
    QString file; // name inside the pending folder
    QString name;
    QDateTime at;
    std::optional<bool> stereo;
    // Sent with every upload of this recording as its "Idempotency-Key": the service answers a
    // repeated upload with the job the first one made. Given when the record is stored; empty
    // only in a record read from an older list, until the queue's next refresh gives it one.
    QString key = {};
    // Which computer sound the file holds; absent in records of older builds and of files
    // adopted without one.
    std::optional<ComputerMode> computer = {};
    bool operator==(const Pending&) const = default;
};

// A recently uploaded recording; its id is the service's job id.
struct Upload {
    QString id;
    QString name;
    QDateTime at;
    std::optional<QString> state; // "done" or "error" once the job has finished
    bool operator==(const Upload&) const = default;
};

// Stored lists are JSON arrays; dates are seconds since 2001-01-01 UTC. An entry with a missing
// required member or a wrong type is left out (the others are kept); a stored value that is no
// array decodes as nullopt. A pending entry whose "file" is not a plain file name (see
// isPlainFileName) is left out too: it is never opened or deleted. A pending entry's "computer"
// that names no ComputerMode (computerModeName) reads as absent; the entry is kept.
QJsonArray encodePending(const QList<Pending>& list);
std::optional<QList<Pending>> decodePending(const QJsonValue& stored);
// A name for a file directly inside the pending folder: not empty, no separator, no control
// character, not "." or ".." or any hidden name (the folder's own partial copies start with ".").
bool isPlainFileName(const QString& name);
// A new upload key: a random UUID, upper case, without braces.
QString newUploadKey();
// Whether key is one newUploadKey() could have made (a stored key of another form is replaced).
bool isUploadKey(const QString& key);
// The display name of a recording that started at `at`: the meeting name, else "Recording" /
// "录音", then the local start time as "M/d HH:mm".
QString recordingName(const std::optional<QString>& meetingName, const QDateTime& at);
QJsonArray encodeUploads(const QList<Upload>& list);
std::optional<QList<Upload>> decodeUploads(const QJsonValue& stored);
