/*
 * Stores settings as one JSON object in a file that several processes may share. setValue and
 * update place the new value in m_overlay and a change function in m_queue; the writer thread
 * replays queued changes on a fresh read of the file, under a lock file. Reads consult the overlay
 * first, then a snapshot that is reloaded when the file's stat data differ. m_mutex guards this
 * state within the process, and sequence numbers tie each change to its overlay entry and to the
 * progress that sync and syncAllAtExit wait for.
 */
#include "platform/linux/JsonFileDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<Defaults> Defaults::createDefault() {
    return std::make_unique<JsonFileDefaults>();
}

namespace {

using namespace std::chrono_literals;

// Every live store, so that writes queued by the never-destroyed application store still
// reach the disk when the process exits.
std::mutex& registryMutex() {
    // Never freed, so the mutex still exists when the exit handler or a late destructor locks it.
    static auto* m = new std::mutex;
    return *m;
}
QSet<JsonFileDefaults*>& registry() {
    static auto* r = new QSet<JsonFileDefaults*>;
    return *r;
}

// The difference matters to writeBatch: an Absent file is simply created, an Unreadable one is
// first moved aside.
enum class FileState { Absent, Object, Unreadable };

struct FileRead {
    FileState state = FileState::Absent;
    QJsonObject object;
    struct stat st {};
    bool pruned = false; // values too large were left out
};

// The length of value's JSON text, about (escapes aside); stops counting past limit.
qint64 jsonSize(const QJsonValue& value, qint64 limit) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().size() + 2;
    case QJsonValue::Array: {
        qint64 size = 2;
        for (const QJsonValue& v : value.toArray()) {
            // The remaining allowance is passed down, so nested values stop early too. The array
            // ["ab", 1] counts as 2 + (4 + 1) + (8 + 1) = 16.
            size += jsonSize(v, limit - size) + 1;
            if (size > limit) break;
        }
        return size;
    }
    case QJsonValue::Object: {
        qint64 size = 2;
        const QJsonObject o = value.toObject();
        for (auto it = o.begin(); it != o.end() && size <= limit; ++it)
            size += it.key().size() + 4 + jsonSize(it.value(), limit - size);
        return size;
    }
    default:
        // A flat estimate for numbers, booleans and null.
        return 8;
    }
}

bool fits(const QJsonValue& value) {
    return jsonSize(value, JsonFileDefaults::maxValueBytes) <= JsonFileDefaults::maxValueBytes;
}

// Never blocks: a FIFO is opened non-blocking and refused before any read; only a regular file
// of at most maxReadBytes is read, without its values that do not fit.
FileRead readFile(const QString& path) {
    FileRead out;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        // Exists but cannot be opened (permissions, a dangling special file): unusable.
        out.state =
            ::lstat(name.constData(), &out.st) == 0 ? FileState::Unreadable : FileState::Absent;
        return out;
    }
    // Stays the answer for each early return below; only blank content or a parsed object changes
    // it.
    out.state = FileState::Unreadable;
    if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) ||
        out.st.st_size > JsonFileDefaults::maxReadBytes) {
        ::close(fd);
        return out;
    }
    // The extra byte reveals growth: a file of exactly maxReadBytes that gets longer meanwhile
    // yields maxReadBytes + 1 and is refused.
    QByteArray bytes(qsizetype(out.st.st_size) + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    if (got > JsonFileDefaults::maxReadBytes) return out; // grew past the limit while read
    bytes.truncate(got);
    // A blank file counts as empty settings, so it is not moved aside as corrupt.
    if (bytes.trimmed().isEmpty()) {
        out.state = FileState::Object;
        return out;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return out;
    out.state = FileState::Object;
    out.object = doc.object();
    for (auto it = out.object.begin(); it != out.object.end();) {
        if (fits(it.value())) {
            ++it;
            continue;
        }
        qWarning("Settings: the value of \"%s\" is too large and is left out",
                 qPrintable(it.key()));
        it = out.object.erase(it);
        // Tells writeBatch that the file differs from this object, so it rewrites the file even if
        // the queued changes alter nothing.
        out.pruned = true;
    }
    return out;
}

qint64 mtimeNs(const struct stat& st) {
    return qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Creates the settings folder private to the user (only the folders it creates).
void makeFolder(const QString& folder) {
    // Failure is not reported here; without the folder the lock file cannot be opened, and
    // writeBatch fails on that.
    if (QFileInfo::exists(folder)) return;
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
}

// Holds the cross-process write lock for its life.
class FileLock final {
  public:
    explicit FileLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd < 0) return;
        // Waits as long as another process holds the lock, which is why writerLoop releases
        // m_mutex before calling writeBatch.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd); // releases the lock
    }
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd;
};

} // namespace

JsonFileDefaults::JsonFileDefaults(QString path) : m_path(std::move(path)) {
    std::lock_guard lock(registryMutex());
    // Runs once per process, with the first store, so a single exit handler serves all stores.
    static const bool registered = [] {
        std::atexit(&JsonFileDefaults::syncAllAtExit);
        return true;
    }();
    (void)registered;
    registry().insert(this);
}

JsonFileDefaults::~JsonFileDefaults() {
    {
        std::lock_guard lock(registryMutex());
        // Done first: syncAllAtExit holds the registry mutex while it waits, so it cannot be using
        // a store that gets past this point.
        registry().remove(this);
    }
    {
        std::lock_guard lock(m_mutex);
        // Set under m_mutex so that the writer cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    // The writer empties the queue before it ends, but gives up after a failed batch, so this can
    // wait for the disk or for another process's lock.
    if (m_writer.joinable()) m_writer.join();
}

void JsonFileDefaults::syncAllAtExit() {
    std::lock_guard lock(registryMutex());
    for (JsonFileDefaults* store : std::as_const(registry())) {
        std::unique_lock guard(store->m_mutex);
        // Only changes queued up to now are awaited. A failing store ends its wait at once, and
        // each store has its own ten seconds.
        const quint64 target = store->m_nextSeq;
        // Bounded: a writer stuck behind another process's lock must not hang the exit.
        store->m_progress.wait_for(guard, 10s,
                                   [&] { return store->m_written >= target || store->m_failing; });
    }
}

QString JsonFileDefaults::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tavelko/defaults.json");
}

// The caller must hold m_mutex: this may replace m_snapshot, and the returned reference points
// into it.
const QJsonObject& JsonFileDefaults::stored() const {
    struct stat st {};
    const bool exists = ::stat(QFile::encodeName(m_path).constData(), &st) == 0;
    Snapshot& s = m_snapshot;
    const bool same = s.known && s.exists == exists &&
                      (!exists || (s.dev == quint64(st.st_dev) && s.ino == quint64(st.st_ino) &&
                                   s.size == qint64(st.st_size) && s.mtimeNs == mtimeNs(st)));
    if (same) return s.object;
    // The stat comes before the read on purpose of order: if the file is replaced in between, the
    // new content is filed under the old identity, and the next call sees a difference and reads
    // again. The reverse order could keep stale content.
    FileRead read = exists ? readFile(m_path) : FileRead{};
    s.known = true;
    s.exists = exists;
    s.dev = quint64(st.st_dev);
    s.ino = quint64(st.st_ino);
    s.size = qint64(st.st_size);
    s.mtimeNs = mtimeNs(st);
    // An unreadable file reads as empty settings, and that result is kept until its stat data
    // change.
    s.object = read.state == FileState::Object ? read.object : QJsonObject{};
    return s.object;
}

QJsonValue JsonFileDefaults::current(const QString& key) const {
    const auto it = m_overlay.constFind(key);
    // A pending removal is an undefined value in the overlay; returning it hides the value still
    // in the file.
    if (it != m_overlay.constEnd()) return it->value;
    return stored().value(key);
}

QJsonValue JsonFileDefaults::value(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return current(key);
}

void JsonFileDefaults::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(m_mutex);
    enqueue(key, value, [value](const QJsonValue&) { return value; });
}

QJsonValue JsonFileDefaults::update(const QString& key, Change change) {
    std::lock_guard lock(m_mutex);
    // The change runs here on the value this process sees, and again in the writer thread on the
    // value in the file, once per attempt, so it must be repeatable. With a counter at 5, the
    // caller gets 6; if another process has stored 9 by then, the file gets 10.
    QJsonValue next = change(current(key));
    enqueue(key, next, std::move(change));
    return next;
}

// Expects m_mutex to be held, so that sequence numbers, overlay and queue stay in the same order.
void JsonFileDefaults::enqueue(const QString& key, QJsonValue localValue, Change change) {
    const quint64 seq = ++m_nextSeq;
    // Replaces an older pending value of the key; the sequence number lets the writer tell whether
    // its change is still the latest.
    m_overlay.insert(key, Overlay{std::move(localValue), seq});
    m_queue.push_back(Op{key, std::move(change), seq});
    // The thread starts with the first write, so a store that is only read has none.
    if (!m_writer.joinable()) m_writer = std::thread([this] { writerLoop(); });
    m_wake.notify_all();
}

// Waits for the changes queued before the call, not for later ones. Returns false once the writer
// reports failure, though the changes stay queued for another try.
bool JsonFileDefaults::sync() {
    std::unique_lock lock(m_mutex);
    const quint64 target = m_nextSeq;
    m_progress.wait(lock, [&] { return m_written >= target || m_failing; });
    return m_written >= target;
}

void JsonFileDefaults::writerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return; // stopping, nothing left
        // A copy: the changes stay queued until they are on disk, so a failed batch is retried
        // whole. Others only append meanwhile, so the first ops.size() entries are still these
        // when they are erased.
        const std::vector<Op> ops(m_queue.begin(), m_queue.end());
        lock.unlock();
        Snapshot written;
        const bool ok = writeBatch(ops, written);
        lock.lock();
        if (ok) {
            m_queue.erase(m_queue.begin(), m_queue.begin() + qsizetype(ops.size()));
            m_written = ops.back().seq;
            m_failing = false;
            // Installed under the same lock that clears the overlay; otherwise a reader could
            // briefly get the old value.
            m_snapshot = written;
            // The file now holds these values; later writes of the same key stay overlaid.
            for (const Op& op : ops) {
                const auto it = m_overlay.find(op.key);
                // If change 4 was written while change 7 of the same key was queued, the overlay
                // carries 7 and stays.
                if (it != m_overlay.end() && it->seq == op.seq) m_overlay.erase(it);
            }
            m_progress.notify_all();
            continue;
        }
        // A full disk or an unwritable folder: the values stay overlaid in this process and the
        // writer tries again, unless the store is going away.
        m_failing = true;
        m_progress.notify_all();
        if (m_stopping) return;
        // New writes do not shorten the pause; they join the next batch. Stopping does, and the
        // batch then gets one last try.
        m_wake.wait_for(lock, 1s, [&] { return m_stopping; });
    }
}

bool JsonFileDefaults::writeBatch(const std::vector<Op>& ops, Snapshot& written) {
    makeFolder(QFileInfo(m_path).absolutePath());
    // A separate lock file, because commit replaces the settings file and a lock on it would stay
    // with the replaced one.
    const FileLock lock(m_path + QStringLiteral(".lock"));
    if (!lock.held()) return false;

    // Read afresh under the lock instead of using the snapshot, so that keys other processes have
    // written meanwhile survive.
    FileRead before = readFile(m_path);
    if (before.state == FileState::Unreadable) {
        // Keep what a person or another tool wrote rather than silently destroying it. A
        // rename moves any kind of file (and a symbolic link itself) without reading it.
        const QString aside =
            m_path + QStringLiteral(".corrupt-") +
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
        if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(aside).constData()) !=
            0)
            return false;
        // Back to Absent, so the unchanged test below cannot skip creating the new file.
        before = FileRead{};
    }
    QJsonObject object = before.object;
    for (const Op& op : ops) {
        // Changes apply in queue order, so a second change of a key sees the result of the first.
        const QJsonValue next = op.change(object.value(op.key));
        if (next.isUndefined()) {
            object.remove(op.key);
        } else if (fits(next)) {
            object.insert(op.key, next);
        } else {
            // The batch still counts as written, so the overlay entry goes too and reads return to
            // the value the file already had.
            qWarning("Settings: the value of \"%s\" is too large and is not written",
                     qPrintable(op.key));
        }
    }

    // Nothing to write: the file stays untouched, and its stat data from the read serve as the
    // snapshot's identity.
    if (before.state == FileState::Object && !before.pruned && object == before.object) {
        written.known = true;
        written.exists = true;
        written.dev = quint64(before.st.st_dev);
        written.ino = quint64(before.st.st_ino);
        written.size = qint64(before.st.st_size);
        written.mtimeNs = mtimeNs(before.st);
        written.object = object;
        return true;
    }

    // The content goes to a temporary file that replaces the target on commit, so readers, which
    // take no lock, see either the old object or the new one.
    QSaveFile out(m_path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (out.write(bytes) != bytes.size() || !out.commit()) return false;

    struct stat st {};
    // Taken after the commit because the replacement is a different file, and while the lock is
    // held, so another store cannot write in between.
    if (::stat(QFile::encodeName(m_path).constData(), &st) != 0) return false;
    written.known = true;
    written.exists = true;
    written.dev = quint64(st.st_dev);
    written.ino = quint64(st.st_ino);
    written.size = qint64(st.st_size);
    written.mtimeNs = mtimeNs(st);
    written.object = object;
    return true;
}
