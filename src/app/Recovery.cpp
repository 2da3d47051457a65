#include "app/Recovery.h"

#include "app/PendingList.h"
#include "audio/CaptureFile.h"
#include "audio/Mixer.h"
#include "audio/ScratchFolder.h"
#include "common/Error.h"
#include "common/Text.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "service/Api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A track whose loudest sample is at most this carries nothing audible (the threshold the
// recorder uses for "system audio heard").
constexpr float audibleThreshold = 0.0005f;
constexpr qint64 copyChunk = 1 << 20;

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Copies source to target through a hidden partial file in target's folder.
void copyInto(const QString& source, const QString& folder, const QString& name) {
    const QByteArray partial =
        QFile::encodeName(folder + QStringLiteral("/.") + name + QStringLiteral(".part"));
    const QByteArray target = QFile::encodeName(folder + u'/' + name);
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw UserError(systemError(errno));
    const int out = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw UserError(systemError(e));
    }
    auto fail = [&](int e) {
        ::close(in);
        ::close(out);
        ::unlink(partial.constData());
        throw UserError(systemError(e));
    };
    QByteArray buffer(copyChunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.constData() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(w < 0 ? errno : ENOSPC);
            done += w;
        }
    }
    if (::fsync(out) != 0) fail(errno);
    ::close(in);
    if (::close(out) != 0) {
        const int e = errno;
        ::unlink(partial.constData());
        throw UserError(systemError(e));
    }
    if (::rename(partial.constData(), target.constData()) != 0) {
        const int e = errno;
        ::unlink(partial.constData());
        throw UserError(systemError(e));
    }
}

void moveAs(const QString& source, const QString& name) {
    const QString folder = Paths::pendingDir();
    const QString target = folder + u'/' + name;
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return;
    // Across file systems (the scratch folder is in the cache folder) rename cannot work;
    // anything else may still copy.
    copyInto(source, folder, name);
}

QString newPendingName() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".m4a");
}

bool nonEmptyFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.size() > 0;
}

// The start of a folder's recording when its description is missing: the microphone file's
// birth, else the folder's modification.
QDateTime guessStart(const QString& folder) {
    const QFileInfo mic(folder + QStringLiteral("/mic.caf"));
    if (mic.exists() && mic.birthTime().isValid()) return mic.birthTime().toUTC();
    return QFileInfo(folder).lastModified().toUTC();
}

enum class Result { Queued, Removed, Kept };

// Why a capture file that holds bytes cannot be read as audio, or nothing. A file with a
// readable header and no frame is empty, not damaged.
std::optional<QString> damage(const QString& path) {
    const CaptureReader file(path);
    if (!file.isOpen()) return file.error();
    if (file.frames() > 0 && !Mixer::plausible(file.frames(), file.channels(), file.rate()))
        return QStringLiteral("implausible header");
    return std::nullopt;
}

// Moves a damaged capture file of folder into Paths::damagedDir() under a name of its own;
// returns where it went, or nothing when it could not be moved.
std::optional<QString> setAside(const QString& folder, const QString& file) {
    const QString base = QFileInfo(folder).fileName() + u'-' + QFileInfo(file).fileName();
    QString to = Paths::damagedDir() + u'/' + base;
    for (int n = 2; QFileInfo::exists(to); ++n)
        to = Paths::damagedDir() + u'/' + QString::number(n) + u'-' + base;
    if (QFile::rename(file, to)) return to;
    // Another file system: a copy first, so the file exists in one place at least at any time.
    if (!QFile::copy(file, to)) {
        QFile::remove(to);
        return std::nullopt;
    }
    QFile::remove(file);
    return to;
}

Result recoverFolder(const QString& folder, QString& reason, QStringList& setAsideFiles) {
    const auto claim = ScratchFolder::claimOrphan(folder);
    if (!claim) return Result::Kept; // a running recording, here or in another process
    ScratchFolder::Description d = ScratchFolder::read(folder).value_or(
        ScratchFolder::Description{guessStart(folder), std::nullopt, std::nullopt});
    const QString name = recordingName(d.name, d.at);

    // Moved by a recovery that ended before it could remove the folder.
    if (d.queuedAs && PendingList::isQueuable(*d.queuedAs)) {
        PendingList::store(Pending{*d.queuedAs, name, d.at, std::nullopt});
        if (!Defaults::shared().sync()) {
            reason = QStringLiteral("the pending list could not be written");
            return Result::Kept;
        }
        QDir(folder).removeRecursively();
        return Result::Queued;
    }

    const QString mic = folder + QStringLiteral("/mic.caf");
    const QString system = folder + QStringLiteral("/system.caf");
    QStringList inputs;
    if (nonEmptyFile(mic)) inputs << mic;
    bool stereo = nonEmptyFile(system);
    if (stereo) {
        // The mixer puts the microphone left and the system right; a missing microphone track
        // still has to hold the left channel.
        if (inputs.isEmpty()) inputs << mic;
        inputs << system;
    }
    if (inputs.isEmpty()) {
        QDir(folder).removeRecursively();
        return Result::Removed;
    }
    // Audio that cannot be read is never deleted. When nothing in the folder can be read, the
    // folder stays, its file named, for the user or a later version to deal with. A damaged
    // track beside an intact one is set aside and the intact one goes on alone: the meeting is
    // not held back for it, and the folder can go without its recording being queued twice.
    QList<std::pair<QString, QString>> damaged; // file, why
    int intact = 0;
    for (const QString& input : inputs) {
        if (!nonEmptyFile(input)) continue;
        if (const auto why = damage(input))
            damaged.append({input, *why});
        else
            ++intact;
    }
    if (!damaged.isEmpty() && intact == 0) {
        reason = QFileInfo(damaged.first().first).fileName() + QStringLiteral(": ") +
                 damaged.first().second;
        return Result::Kept;
    }
    for (const auto& [file, why] : damaged) {
        const std::optional<QString> to = setAside(folder, file);
        if (!to) {
            reason = QFileInfo(file).fileName() + QStringLiteral(": ") + why;
            return Result::Kept;
        }
        setAsideFiles << *to + QStringLiteral(": ") + why;
        // The microphone's place stays (a missing file is a silent left channel); the computer's
        // goes, and the recording is the microphone's alone.
        if (file == system) {
            inputs.removeAll(system);
            stereo = false;
        }
    }

    const QString mixed = folder + QStringLiteral("/recording.m4a");
    Mixer::Result result;
    try {
        result = Mixer::mix(inputs, mixed, stereo);
    } catch (const RecorderError&) {
        // Nothing readable was recorded.
        QDir(folder).removeRecursively();
        return Result::Removed;
    } catch (const std::exception& e) {
        reason = errorText(e);
        QFile::remove(mixed);
        return Result::Kept;
    }
    const bool audible = std::any_of(result.peaks.cbegin(), result.peaks.cend(),
                                     [](float peak) { return peak > audibleThreshold; });
    if (!audible) {
        QDir(folder).removeRecursively();
        return Result::Removed;
    }

    // Remember the name before the move, so that a crash after it cannot queue the file twice.
    d.queuedAs = newPendingName();
    if (!ScratchFolder::write(folder, d)) {
        reason = QStringLiteral("the scratch folder could not be written");
        QFile::remove(mixed);
        return Result::Kept;
    }
    try {
        moveAs(mixed, *d.queuedAs);
    } catch (const std::exception& e) {
        reason = errorText(e);
        QFile::remove(mixed);
        return Result::Kept;
    }
    // "system.caf" is the capture of all computer sound.
    PendingList::store(Pending{*d.queuedAs, name, d.at, result.stereo, QString(),
                               stereo ? ComputerMode::All : ComputerMode::None});
    if (!Defaults::shared().sync()) {
        // The file is in the pending folder, where the queue adopts it in any case.
        reason = QStringLiteral("the pending list could not be written");
        return Result::Kept;
    }
    QDir(folder).removeRecursively();
    return Result::Queued;
}

} // namespace

namespace Recovery {

QString moveIntoPending(const QString& source) {
    const QString name = newPendingName();
    moveAs(source, name);
    return name;
}

Summary recoverScratch() {
    Summary summary;
    API::removeStaleForms();
    const QDir temp(Paths::tempDir());
    const QFileInfoList folders = temp.entryInfoList(
        {QString::fromLatin1(ScratchFolder::prefix) + u'*', QStringLiteral(".claim-*")},
        QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : folders) {
        const QString folder = info.absoluteFilePath();
        if (info.fileName().startsWith(u'.')) {
            // A claim that never became a recording: nothing was captured into it.
            if (ScratchFolder::claimOrphan(folder)) {
                QDir(folder).removeRecursively();
                ++summary.removed;
            }
            continue;
        }
        QString reason;
        switch (recoverFolder(folder, reason, summary.setAside)) {
        case Result::Queued:
            ++summary.queued;
            break;
        case Result::Removed:
            ++summary.removed;
            break;
        case Result::Kept:
            if (!reason.isEmpty()) summary.kept << info.fileName() + QStringLiteral(": ") + reason;
            break;
        }
    }
    return summary;
}

} // namespace Recovery
