/*
 * Keeps accounts, sign-in codes, devices and upload jobs in memory and mirrors them to state.json
 * in the store's folder. A code is issued for an address, claimed once for a device token, and the
 * token then leads back to the address. One mutex guards all of it: public methods take it, while
 * the helpers ending in Locked expect it to be held. Changes rewrite the whole file before the
 * lock is released. load should run once, before other use, because it appends to the lists.
 */
#include "Store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <chrono>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace {
// Only this digest is stored, so a code or token can't be read back from state.json and is known
// in plain form only when it is returned to the caller.
QByteArray digestOf(const QString& secret) {
    return QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256);
}

// The member names must match Job::toJson. Missing members become empty or 0, except seconds,
// which becomes -1 for an unknown length.
Store::Job jobFromJson(const QJsonObject& o) {
    Store::Job job;
    job.id = o.value("id").toString();
    job.email = o.value("email").toString();
    job.name = o.value("name").toString();
    job.language = o.value("language").toString();
    job.started = o.value("started").toString();
    job.tracks = o.value("tracks").toString();
    job.fields = o.value("fields").toObject();
    job.size = o.value("size").toInteger();
    job.receivedMs = o.value("received_ms").toInteger();
    job.seconds = o.value("seconds").toDouble(-1);
    job.channels = o.value("channels").toInt();
    job.probeError = o.value("probe_error").toString();
    job.key = o.value("key").toString();
    job.repeats = o.value("repeats").toInt();
    return job;
}

// Accepts 1 to 64 lower-case hex digits. The id becomes a file name under uploads, and this rule
// leaves no room for a slash or dots.
bool validJobId(const QString& id) {
    if (id.isEmpty() || id.size() > 64) return false;
    for (QChar c : id)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}
} // namespace

QJsonObject Store::Job::toJson() const {
    return {{"id", id},
            {"email", email},
            {"name", name},
            {"language", language},
            {"started", started},
            {"tracks", tracks},
            {"fields", fields},
            {"size", size},
            {"received_ms", receivedMs},
            {"seconds", seconds},
            {"channels", channels},
            {"probe_error", probeError},
            {"key", key},
            {"repeats", repeats}};
}

// Wall-clock time, because the values are saved and compared again after a restart.
qint64 nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Throws when OpenSSL can't deliver, so the uninitialized buffer is never returned as if it were
// random.
QByteArray randomBytes(int n) {
    QByteArray bytes(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

Store::Store(QString dir) : m_dir(std::move(dir)) {}

QString Store::partialPath(const QString& jobId) const {
    return m_dir + QStringLiteral("/uploads/") + jobId + QStringLiteral(".part");
}

QString Store::uploadPath(const QString& jobId) const {
    return m_dir + QStringLiteral("/uploads/") + jobId;
}

// Returns false with the reason in error when the folder can't be made or the state can't be read.
bool Store::load(QString* error) {
    std::lock_guard lock(m_lock);
    if (!QDir().mkpath(m_dir + QStringLiteral("/uploads"))) {
        *error = QStringLiteral("can't create ") + m_dir + QStringLiteral("/uploads");
        return false;
    }
    // Recordings and account data: for the user running the service only.
    QFile::setPermissions(m_dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(m_dir + QStringLiteral("/state.json"));
    // No state file means a first start, which succeeds with empty lists.
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse);
    if (!doc.isObject()) {
        *error = QStringLiteral("state.json is not readable: ") + parse.errorString();
        return false;
    }
    const QJsonObject root = doc.object();
    m_languages = root.value("accounts").toObject();
    for (const QJsonValue& v : root.value("codes").toArray()) {
        const QJsonObject o = v.toObject();
        m_codes.append({QByteArray::fromHex(o.value("digest").toString().toLatin1()),
                        o.value("email").toString(), o.value("expires_ms").toInteger()});
    }
    for (const QJsonValue& v : root.value("devices").toArray()) {
        const QJsonObject o = v.toObject();
        m_devices.append({QByteArray::fromHex(o.value("digest").toString().toLatin1()),
                          o.value("email").toString(), o.value("name").toString(),
                          o.value("created_ms").toInteger()});
    }
    for (const QJsonValue& v : root.value("jobs").toArray()) {
        Job job = jobFromJson(v.toObject());
        // A job with a malformed id is skipped, and so disappears from the file at the next save.
        if (validJobId(job.id)) m_jobs.append(job);
    }
    return true;
}

// The caller must hold m_lock; taking it here would deadlock, as std::mutex is not recursive.
// Expired codes are left out of the file but stay in memory until issueCode or claim removes them.
void Store::saveLocked() {
    QJsonArray codes, devices, jobs;
    const qint64 now = nowMs();
    for (const Code& c : m_codes)
        if (c.expiresMs > now)
            codes.append(QJsonObject{{"digest", QString::fromLatin1(c.digest.toHex())},
                                     {"email", c.email},
                                     {"expires_ms", c.expiresMs}});
    for (const Device& d : m_devices)
        devices.append(QJsonObject{{"digest", QString::fromLatin1(d.digest.toHex())},
                                   {"email", d.email},
                                   {"name", d.name},
                                   {"created_ms", d.createdMs}});
    for (const Job& j : m_jobs)
        jobs.append(j.toJson());
    const QJsonObject root{
        {"accounts", m_languages}, {"codes", codes}, {"devices", devices}, {"jobs", jobs}};
    // The new state replaces the old file only at commit, so a failed save leaves the previous one
    // whole. Failure is logged and not returned, and the change stays in memory.
    QSaveFile file(m_dir + QStringLiteral("/state.json"));
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("tavelko-service: can't save state: %s", qPrintable(file.errorString()));
        return;
    }
    // Set before the first byte is written, so the contents are never in a file that others can
    // read.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit())
        qWarning("tavelko-service: can't save state: %s", qPrintable(file.errorString()));
}

// Leaves an existing language choice alone. The caller holds the lock and saves afterwards.
void Store::ensureAccountLocked(const QString& email) {
    if (!m_languages.contains(email)) m_languages.insert(email, QStringLiteral("auto"));
}

// Returns the index of the first match, or -1. It compares in constant time and walks the whole
// list even after a match, so the duration doesn't reveal how close a guess was or where the match
// lies. The sizes are compared first because CRYPTO_memcmp would read past the end of a shorter
// stored digest.
template <typename T> qsizetype Store::findDigest(const QList<T>& list, const QByteArray& digest) {
    qsizetype found = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const bool same = list[i].digest.size() == digest.size() &&
                          CRYPTO_memcmp(list[i].digest.constData(), digest.constData(),
                                        size_t(digest.size())) == 0;
        if (same && found < 0) found = i;
    }
    return found;
}

// Returns 32 hex digits made from 16 random bytes. A lifetime of 600000 gives the code ten
// minutes, and it counts as expired from the exact millisecond it runs out. Earlier codes for the
// same address stay valid until they expire.
QString Store::issueCode(const QString& email, qint64 lifetimeMs) {
    const QString code = QString::fromLatin1(randomBytes(16).toHex());
    std::lock_guard lock(m_lock);
    ensureAccountLocked(email);
    const qint64 now = nowMs();
    m_codes.removeIf([now](const Code& c) { return c.expiresMs <= now; });
    m_codes.append({digestOf(code), email, now + lifetimeMs});
    saveLocked();
    return code;
}

// Exchanges a code for a new device token. Unknown and expired codes both return nothing, so the
// caller can't tell them apart.
std::optional<Store::Claimed> Store::claim(const QString& code, const QString& deviceName) {
    const QByteArray digest = digestOf(code);
    std::lock_guard lock(m_lock);
    const qsizetype i = findDigest(m_codes, digest);
    if (i < 0) return std::nullopt;
    // Taken out of the list before the expiry check, under the same lock, so two simultaneous
    // claims can't both use one code.
    const Code found = m_codes.takeAt(i);
    if (found.expiresMs <= nowMs()) {
        saveLocked();
        return std::nullopt;
    }
    // 32 random bytes become 43 characters that need no escaping in a URL or header.
    const QString token = QString::fromLatin1(
        randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    m_devices.append({digestOf(token), found.email, deviceName.left(200), nowMs()});
    saveLocked();
    return Claimed{token, found.email};
}

// The digest is computed before locking, which keeps the hashing out of the time the mutex is
// held.
std::optional<QString> Store::account(const QString& token) const {
    const QByteArray digest = digestOf(token);
    std::lock_guard lock(m_lock);
    const qsizetype i = findDigest(m_devices, digest);
    if (i < 0) return std::nullopt;
    return m_devices[i].email;
}

// Removes just the device with this token; the account and its other devices remain. False means
// the token was unknown.
bool Store::revoke(const QString& token) {
    const QByteArray digest = digestOf(token);
    std::lock_guard lock(m_lock);
    const qsizetype i = findDigest(m_devices, digest);
    if (i < 0) return false;
    m_devices.removeAt(i);
    saveLocked();
    return true;
}

// An address without an entry gives auto and is not added.
QString Store::defaultLanguage(const QString& email) const {
    std::lock_guard lock(m_lock);
    return m_languages.value(email).toString(QStringLiteral("auto"));
}

void Store::setDefaultLanguage(const QString& email, const QString& language) {
    std::lock_guard lock(m_lock);
    m_languages.insert(email, language);
    saveLocked();
}

// Twelve random bytes give 24 lower-case hex digits, a form validJobId accepts when the job is
// loaded again.
QString Store::newJobId() {
    return QString::fromLatin1(randomBytes(12).toHex());
}

// Looking for an earlier job and appending happen under one lock, so two uploads with the same key
// and address can't both become jobs. The second gets the first one's job back, so callers must
// use the returned job and its id, not the one they passed.
Store::Job Store::addJob(const Job& job) {
    std::lock_guard lock(m_lock);
    if (const auto first = repeatOfLocked(job.email, job.key)) return *first;
    m_jobs.append(job);
    saveLocked();
    return job;
}

// More than a lookup: each match is counted and saved, so call it once per repeated request.
std::optional<Store::Job> Store::repeatOf(const QString& email, const QString& key) {
    std::lock_guard lock(m_lock);
    return repeatOfLocked(email, key);
}

// The caller must hold m_lock. An empty key never matches, so uploads without one always make new
// jobs. The address must match too, which lets two accounts use the same key. The returned copy
// includes the new count, 1 for the first repeat of a new job.
std::optional<Store::Job> Store::repeatOfLocked(const QString& email, const QString& key) {
    if (key.isEmpty()) return std::nullopt;
    for (Job& j : m_jobs) {
        if (j.key != key || j.email != email) continue;
        ++j.repeats;
        saveLocked();
        return j;
    }
    return std::nullopt;
}

// Another account's job gives the same empty result as an id that doesn't exist.
std::optional<Store::Job> Store::job(const QString& id, const QString& email) const {
    std::lock_guard lock(m_lock);
    for (const Job& j : m_jobs)
        if (j.id == id && j.email == email) return j;
    return std::nullopt;
}

// Jobs are appended as they arrive, so walking backwards lists the newest first.
QList<Store::Job> Store::jobs(const QString& email) const {
    std::lock_guard lock(m_lock);
    QList<Job> out;
    for (auto it = m_jobs.crbegin(); it != m_jobs.crend(); ++it)
        if (it->email == email) out.append(*it);
    return out;
}

// Finds a job whoever owns it, so a caller acting for one account should use job instead.
std::optional<Store::Job> Store::anyJob(const QString& id) const {
    std::lock_guard lock(m_lock);
    for (const Job& j : m_jobs)
        if (j.id == id) return j;
    return std::nullopt;
}

// Lists the devices of all accounts and leaves out the token digests.
QJsonArray Store::devices() const {
    std::lock_guard lock(m_lock);
    QJsonArray out;
    for (const Device& d : m_devices)
        out.append(QJsonObject{{"email", d.email}, {"name", d.name}, {"created_ms", d.createdMs}});
    return out;
}
