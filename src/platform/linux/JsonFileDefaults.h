#pragma once

#include "platform/Defaults.h"

#include <QHash>
#include <QJsonObject>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Defaults kept as one JSON object in a file ($XDG_CONFIG_HOME/tavelko/defaults.json, mode 0600
// in a 0700 folder), readable and editable by hand.
//
// Reads come from a parsed copy that is refreshed only when the file's identity, size or
// modification time changed, and only from a regular file of at most maxReadBytes: anything
// else (a FIFO, a device, a huge file, text that is not a JSON object) reads as empty without
// blocking, and is renamed aside (".corrupt-" + time) before the next write replaces it.
// Settings are small: a value larger than maxValueBytes is left out when the file is read and
// never written, so one runaway value neither grows the file nor takes the others with it, and
// a file that grew past maxBytes (an older version, another tool) is read without it and
// written back small.
//
// Writes never touch the disk on the calling thread: they take effect at once in an in-memory
// overlay that reads see, and an ordered writer thread then takes an exclusive lock on
// "defaults.json.lock" (flock, released by the kernel if a process dies), reads the file
// afresh, applies the queued changes in order and atomically replaces the file. So concurrent
// writers in several processes keep each other's keys, and update() is one read-modify-write.
// Queued writes are written before the object goes and, for an instance that lives until the
// process ends, at exit.
class JsonFileDefaults final : public Defaults {
  public:
    explicit JsonFileDefaults(QString path = defaultPath());
    ~JsonFileDefaults() override;
    JsonFileDefaults(const JsonFileDefaults&) = delete;
    JsonFileDefaults& operator=(const JsonFileDefaults&) = delete;

    QJsonValue value(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;
    QJsonValue update(const QString& key, Change change) override;
    bool sync() override;

    const QString& path() const { return m_path; }
    static QString defaultPath();
    // What a settings file written here stays under.
    static constexpr qint64 maxBytes = 4 * 1024 * 1024;
    // The largest value kept (its JSON text, about).
    static constexpr qint64 maxValueBytes = 1024 * 1024;
    // Larger files are not read at all.
    static constexpr qint64 maxReadBytes = 64 * 1024 * 1024;

    // Waits (bounded) for the writers of every live store; called once at process exit.
    static void syncAllAtExit();

  private:
    struct Op {
        QString key;
        Change change;
        quint64 seq = 0;
    };
    struct Overlay {
        QJsonValue value; // undefined: removed
        quint64 seq = 0;
    };
    // What the file held when last looked at, and how to tell whether it changed since.
    struct Snapshot {
        bool known = false;
        bool exists = false;
        quint64 dev = 0, ino = 0;
        qint64 size = 0, mtimeNs = 0;
        QJsonObject object;
    };

    // Under m_mutex.
    const QJsonObject& stored() const;
    QJsonValue current(const QString& key) const;
    void enqueue(const QString& key, QJsonValue localValue, Change change);

    void writerLoop();
    // Writer thread, without m_mutex: lock, read, apply, replace. Whether the file now holds
    // the changes.
    bool writeBatch(const std::vector<Op>& ops, Snapshot& written);

    QString m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;
    std::deque<Op> m_queue;
    QHash<QString, Overlay> m_overlay;
    mutable Snapshot m_snapshot;
    quint64 m_nextSeq = 0;
    quint64 m_written = 0;  // every op up to this sequence number is settled
    bool m_failing = false; // the last attempt to write failed; the writer tries again
    bool m_stopping = false;
    std::thread m_writer;
};
