/*
 * Claims a recording folder through a non-blocking exclusive flock on a file inside it, and keeps
 * a small JSON description beside that file. The constructor prepares both under a hidden sibling
 * name and renames the result into place; claimOrphan() takes the same lock on a folder that
 * already exists. The open descriptor in m_fd is the claim, so closing it gives the folder up.
 * read(), write() and setName() work from the path alone and do not look at the lock.
 */
#include "audio/ScratchFolder.h"

#include "common/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString lockName = QStringLiteral("lock");
const QString descriptionName = QStringLiteral("recording.json");

QByteArray path(const QString& folder, const QString& name) {
    return QFile::encodeName(folder + u'/' + name);
}

// The locked descriptor of folder/lock, or -1 (held elsewhere: EWOULDBLOCK).
int lockIn(const QString& folder) {
    const int fd = ::open(path(folder, lockName).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // close() may overwrite errno, and the caller tells a lock held elsewhere from other
        // failures by it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
} // namespace

ScratchFolder::ScratchFolder(const QString& folder, const QDateTime& startedAt) {
    const QFileInfo info(folder);
    // A sibling in the same parent, so the rename stays within one file system: "/tmp/x" is
    // prepared as "/tmp/.claim-x".
    const QString staging = info.absolutePath() + QStringLiteral("/.claim-") + info.fileName();
    if (::mkdir(QFile::encodeName(staging).constData(), 0700) == 0) {
        m_fd = lockIn(staging);
        write(staging, Description{startedAt, std::nullopt, std::nullopt});
        // The flock belongs to the open descriptor, not to the path, so it stays held across the
        // rename.
        if (m_fd >= 0 && ::rename(QFile::encodeName(staging).constData(),
                                  QFile::encodeName(folder).constData()) == 0)
            return;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        QDir(staging).removeRecursively();
    }
    // No hidden staging possible: claim the folder in place.
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    m_fd = lockIn(folder);
    if (m_fd >= 0) write(folder, Description{startedAt, std::nullopt, std::nullopt});
}

ScratchFolder::~ScratchFolder() {
    if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<ScratchFolder> ScratchFolder::claimOrphan(const QString& folder) {
    if (!QFileInfo(folder).isDir()) return nullptr;
    const int fd = lockIn(folder);
    if (fd < 0) return nullptr;
    // The default constructor is private, which rules out make_unique here.
    std::unique_ptr<ScratchFolder> claim(new ScratchFolder);
    claim->m_fd = fd;
    return claim;
}

std::optional<ScratchFolder::Description> ScratchFolder::read(const QString& folder) {
    QFile file(folder + u'/' + descriptionName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Broken JSON gives an empty object, which then fails the check for "at" below.
    const QJsonObject o = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const QJsonValue at = o.value(QLatin1String("at"));
    if (!at.isDouble()) return std::nullopt;
    Description d{fromReferenceSeconds(at.toDouble()), std::nullopt, std::nullopt};
    if (const QJsonValue name = o.value(QLatin1String("name")); name.isString())
        d.name = name.toString();
    if (const QJsonValue queued = o.value(QLatin1String("queuedAs")); queued.isString())
        d.queuedAs = queued.toString();
    return d;
}

bool ScratchFolder::write(const QString& folder, const Description& d) {
    QJsonObject o{{QStringLiteral("at"), referenceSeconds(d.at)}};
    if (d.name) o.insert(QStringLiteral("name"), *d.name);
    if (d.queuedAs) o.insert(QStringLiteral("queuedAs"), *d.queuedAs);
    QSaveFile file(folder + u'/' + descriptionName);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // A failed write is remembered by QSaveFile and makes commit() return false, leaving the old
    // description in place.
    file.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
    return file.commit();
}

void ScratchFolder::setName(const QString& folder, const std::optional<QString>& name) {
    std::optional<Description> d = read(folder);
    // Without a readable description there is no start time to keep, so nothing is written.
    if (!d || d->name == name) return;
    d->name = name;
    write(folder, *d);
}
