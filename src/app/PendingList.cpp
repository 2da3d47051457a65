#include "app/PendingList.h"

#include "platform/Defaults.h"
#include "platform/DefaultsKeys.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <algorithm>
#include <memory>
#include <sys/stat.h>

namespace {

QList<Pending> decoded(const QJsonValue& stored) {
    return decodePending(stored).value_or(QList<Pending>{});
}

// New upload keys for one change of the pending list, made once per file. The store runs a
// change twice (on this process's view, then on the file under its lock, on the writer
// thread): both runs must give a recording the same key, or the key this process sends is not
// the one a later process finds, and the service makes a second job. Shared by the copies of
// the change function; the lock covers the two runs on different threads.
class KeysForChange {
  public:
    QString operator()(const QString& file) {
        const QMutexLocker lock(&m_mutex);
        QString& key = m_keys[file];
        if (key.isEmpty()) key = newUploadKey();
        return key;
    }

  private:
    QMutex m_mutex;
    QHash<QString, QString> m_keys;
};

// Two recordings started in the same minute of the same meeting would share a name: the later
// one gets its seconds, then a counter, so the recent list and the service tell them apart.
// The names of recordings already uploaded count too (the earlier one has usually left the
// pending list by the time the later one is stored). Depends on its arguments alone: the store
// runs it twice, on the view and on the file, with the uploaded names read once before.
QString distinctName(const QList<Pending>& list, const QSet<QString>& uploaded,
                     const Pending& entry) {
    const auto taken = [&](const QString& name) {
        return uploaded.contains(name) ||
               std::any_of(list.cbegin(), list.cend(), [&](const Pending& p) {
                   return p.file != entry.file && p.name == name;
               });
    };
    if (!taken(entry.name)) return entry.name;
    const QString withSeconds = entry.name + entry.at.toLocalTime().toString(QStringLiteral(":ss"));
    QString name = withSeconds;
    for (int n = 2; taken(name); ++n)
        name = withSeconds + QStringLiteral(" (%1)").arg(n);
    return name;
}

} // namespace

namespace PendingList {

bool isQueuable(const QString& name) {
    if (!isPlainFileName(name)) return false;
    struct stat st {};
    const QByteArray path = QFile::encodeName(Paths::pendingDir() + u'/' + name);
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QList<File> files() {
    QList<File> out;
    const QDir folder(Paths::pendingDir());
    const QFileInfoList entries = folder.entryInfoList(
        {QStringLiteral("*.m4a")}, QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDir::Time | QDir::Reversed);
    for (const QFileInfo& info : entries) {
        if (!isPlainFileName(info.fileName()) || info.isSymLink()) continue;
        out.append({info.fileName(), info.lastModified().toUTC()});
    }
    return out;
}

QList<Pending> read() {
    return decoded(Defaults::shared().value(Keys::pending));
}

QList<Pending> store(const Pending& record) {
    const auto keys = std::make_shared<KeysForChange>();
    QSet<QString> uploaded;
    for (const Upload& u :
         decodeUploads(Defaults::shared().value(Keys::uploads)).value_or(QList<Upload>{}))
        uploaded.insert(u.name);
    const QJsonValue next = Defaults::shared().update(
        Keys::pending, [record, keys, uploaded](const QJsonValue& stored) {
            QList<Pending> list = decoded(stored);
            Pending entry = record;
            for (const Pending& p : std::as_const(list)) {
                if (p.file != record.file) continue;
                if (!entry.stereo) entry.stereo = p.stereo;
                if (!entry.computer) entry.computer = p.computer;
                if (entry.key.isEmpty()) entry.key = p.key;
            }
            if (entry.key.isEmpty()) entry.key = (*keys)(record.file);
            // Stored again under the same name (recovery stores twice): the name it was told
            // apart by stays, whatever has left the list since.
            const auto listed = std::find_if(list.cbegin(), list.cend(), [&](const Pending& p) {
                return p.file == record.file;
            });
            if (listed != list.cend() && listed->name.startsWith(record.name + u':'))
                entry.name = listed->name;
            else
                entry.name = distinctName(list, uploaded, entry);
            bool placed = false;
            for (qsizetype i = 0; i < list.size();) {
                if (list[i].file != record.file) {
                    ++i;
                } else if (placed) {
                    list.removeAt(i);
                } else {
                    list[i++] = entry;
                    placed = true;
                }
            }
            if (!placed) list.append(entry);
            return QJsonValue(encodePending(list));
        });
    return decoded(next);
}

QList<Pending> drop(const QString& file) {
    const QJsonValue next =
        Defaults::shared().update(Keys::pending, [file](const QJsonValue& stored) {
            QList<Pending> list = decoded(stored);
            list.removeIf([&](const Pending& p) { return p.file == file; });
            return QJsonValue(encodePending(list));
        });
    return decoded(next);
}

QList<Pending> refresh() {
    // Listed here; each file is checked again when the change is applied under the store's
    // lock, so a record another process wrote meanwhile is judged by its file as it is then.
    const QList<File> present = files();
    const auto keys = std::make_shared<KeysForChange>();
    const QJsonValue next =
        Defaults::shared().update(Keys::pending, [present, keys](const QJsonValue& stored) {
            QList<Pending> kept;
            QSet<QString> seen;
            for (const Pending& p : decoded(stored)) {
                if (seen.contains(p.file) || !isQueuable(p.file)) continue;
                seen.insert(p.file);
                kept.append(p);
                // Written by an older build: from here on every upload of it sends this key.
                if (kept.last().key.isEmpty()) kept.last().key = (*keys)(p.file);
            }
            // A recording moved into the folder whose record was never written (a crash or
            // a quit between the two steps).
            for (const File& f : present) {
                if (seen.contains(f.file) || !isQueuable(f.file)) continue;
                seen.insert(f.file);
                kept.append(Pending{f.file, recordingName(std::nullopt, f.modified), f.modified,
                                    std::nullopt, (*keys)(f.file)});
            }
            return QJsonValue(encodePending(kept));
        });
    return decoded(next);
}

QString claimPath(const QString& file) {
    return Paths::pendingDir() + QStringLiteral("/.") + file + QStringLiteral(".lock");
}

} // namespace PendingList
