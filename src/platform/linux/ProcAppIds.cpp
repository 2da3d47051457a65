#include "platform/linux/ProcAppIds.h"

#include <QFile>
#include <QSet>
#include <QStringList>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Alias {
    const char* binary; // lower case
    const char* id;
};

// Binaries and Snap names of meeting clients and browsers, to the ids their Flatpaks carry
// (or, where there is none, the vendor's reverse-DNS id), so that a package, a Snap and a
// Flatpak of one application give one key.
constexpr Alias kAliases[] = {
    {"zoom", "us.zoom.Zoom"},
    {"zoom.real", "us.zoom.Zoom"},
    {"zoomlauncher", "us.zoom.Zoom"},
    {"zoom-client", "us.zoom.Zoom"},
    {"wemeet", "com.tencent.wemeet"},
    {"wemeetapp", "com.tencent.wemeet"},
    {"feishu", "com.bytedance.feishu"},
    {"bytedance-feishu", "com.bytedance.feishu"},
    {"lark", "com.larksuite.lark"},
    {"bytedance-lark", "com.larksuite.lark"},
    {"dingtalk", "com.alibabainc.dingtalk"},
    {"com.alibabainc.dingtalk", "com.alibabainc.dingtalk"},
    {"teams", "com.microsoft.Teams"},
    {"teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux"},
    {"webex", "com.cisco.webex"},
    {"ciscocollabhost", "com.cisco.webex"},
    {"skypeforlinux", "com.skype.Client"},
    {"skype", "com.skype.Client"},
    {"jitsi-meet", "org.jitsi.jitsi-meet"},
    {"wechat", "com.tencent.WeChat"},
    {"discord", "com.discordapp.Discord"},
    {"slack", "com.slack.Slack"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"chromium", "org.chromium.Chromium"},
    {"chromium-browser", "org.chromium.Chromium"},
    {"msedge", "com.microsoft.Edge"},
    {"microsoft-edge", "com.microsoft.Edge"},
    {"microsoft-edge-stable", "com.microsoft.Edge"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
    {"vivaldi", "com.vivaldi.Vivaldi"},
    {"vivaldi-bin", "com.vivaldi.Vivaldi"},
    {"opera", "com.opera.Opera"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
};

// A small file of /proc below dir, whole up to 16 KiB; empty when it cannot be read. These
// files are generated in one piece, so a read that does not fill the buffer got all of it.
QByteArray readAt(int dir, const char* leaf) {
    const int fd = ::openat(dir, leaf, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, n);
        if (size_t(n) < sizeof buf || out.size() >= 16384) break;
    }
    ::close(fd);
    return out;
}

QString linkAt(int dir, const char* leaf) {
    char buf[4096];
    const ssize_t n = ::readlinkat(dir, leaf, buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return {};
    return QFile::decodeName(QByteArray(buf, int(n)));
}

// An open /proc/PID folder, closed on scope exit.
struct Dir {
    int fd = -1;
    explicit Dir(int f) : fd(f) {}
    ~Dir() {
        if (fd >= 0) ::close(fd);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
};

QString baseName(QString path) {
    // A binary replaced on disk (a browser updated while it runs) reads as "... (deleted)".
    if (path.endsWith(QLatin1String(" (deleted)"))) path.chop(10);
    return path.section(u'/', -1);
}

// The parent pid from a /proc/PID/stat line: "pid (comm) state ppid ...", where comm may
// itself hold spaces and parentheses.
qint32 parentFromStat(const QByteArray& stat) {
    qsizetype i = stat.lastIndexOf(')');
    if (i < 0) return 0;
    // Skip ") S " to the parent's digits.
    for (int spaces = 0; ++i < stat.size() && spaces < 2;) {
        if (stat[i] == ' ') ++spaces;
    }
    qint64 ppid = 0;
    bool digits = false;
    for (; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
        ppid = ppid * 10 + (stat[i] - '0');
        digits = true;
        if (ppid > INT32_MAX) return 0;
    }
    return digits ? qint32(ppid) : 0;
}

bool isDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

} // namespace

ProcAppIds::ProcAppIds(QString procRoot) : m_root(std::move(procRoot)) {}

QString ProcAppIds::alias(const QString& binary) {
    const QString lower = binary.toLower();
    for (const Alias& a : kAliases) {
        if (lower == QLatin1String(a.binary)) return QString::fromLatin1(a.id);
    }
    return {};
}

QString ProcAppIds::snapName(const QString& cgroup) {
    if (!cgroup.contains(QLatin1String("snap."))) return {};
    // Lines "hierarchy:controllers:path"; snapd runs each app in a unit named
    // "snap.<snap>.<app>-<uuid>.scope" (or ".service").
    for (const QString& line : cgroup.split(u'\n', Qt::SkipEmptyParts)) {
        const QString unitPath = line.section(u':', 2);
        for (const QString& unit : unitPath.split(u'/', Qt::SkipEmptyParts)) {
            if (!unit.startsWith(QLatin1String("snap."))) continue;
            const QString name = unit.section(u'.', 1, 1);
            bool valid = !name.isEmpty() && unit.count(u'.') >= 2;
            for (QChar c : name)
                valid = valid && ((c >= u'a' && c <= u'z') || c.isDigit() || c == u'-');
            if (valid) return name;
        }
    }
    return {};
}

QString ProcAppIds::flatpakName(const QString& info) {
    bool inApplication = false;
    for (const QString& raw : info.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'[')) {
            inApplication = line == QLatin1String("[Application]");
            continue;
        }
        if (!inApplication) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq > 0 && line.left(eq).trimmed() == QLatin1String("name"))
            return line.mid(eq + 1).trimmed();
    }
    return {};
}

int ProcAppIds::openDir(qint32 pid) const {
    if (pid <= 0) return -1;
    const QByteArray dir = QFile::encodeName(m_root + u'/' + QString::number(pid));
    return ::open(dir.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool ProcAppIds::isUsers(qint32 pid) {
    return facts(pid, Ids).users;
}

ProcAppIds::Facts& ProcAppIds::facts(qint32 pid, int want) {
    Facts& f = m_facts[pid];
    const int need = want & ~f.loaded;
    if (!need) return f;
    const Dir dir(openDir(pid));
    if (!f.loaded) {
        struct stat st;
        f.users = dir.fd >= 0 && ::fstat(dir.fd, &st) == 0 && st.st_uid == ::geteuid();
    }
    f.loaded |= need;
    if (!f.users) {
        f.loaded = All;
        return f;
    }
    if (need & Ids) {
        f.flatpak = flatpakName(QString::fromUtf8(readAt(dir.fd, "root/.flatpak-info")));
        if (f.flatpak.isEmpty()) {
            const QString snap = snapName(QString::fromUtf8(readAt(dir.fd, "cgroup")));
            if (!snap.isEmpty()) {
                const QString id = alias(snap);
                f.snap = id.isEmpty() ? snap : id;
            }
        }
    }
    if (need & Binary) {
        f.binary = baseName(linkAt(dir.fd, "exe"));
        if (f.binary.isEmpty()) f.binary = QString::fromUtf8(readAt(dir.fd, "comm")).trimmed();
        f.binaryAlias = alias(f.binary);
    }
    if (need & Parent) f.ppid = parentFromStat(readAt(dir.fd, "stat"));
    return f;
}

QString ProcAppIds::known(const Facts& f, const Hints& hints) {
    if (!hints.portalAppId.isEmpty()) return hints.portalAppId;
    if (!f.flatpak.isEmpty()) return f.flatpak;
    if (!f.snap.isEmpty()) return f.snap;
    return alias(hints.binary);
}

QString ProcAppIds::appIdOf(qint32 pid, const Hints& hints) {
    if (!hints.portalAppId.isEmpty()) return hints.portalAppId;
    // A client whose own binary names a known application needs only the sandbox checks;
    // any other needs its binary and, most likely, its parent, read in the same pass.
    const bool hinted = !alias(hints.binary).isEmpty();
    Facts& own = facts(pid, hinted ? Ids : All);
    QString id = known(own, hints);
    if (!id.isEmpty()) return id;
    if (!own.binaryAlias.isEmpty()) return own.binaryAlias;
    // A helper of its own binary: the nearest ancestor with a known id owns it. The walk stops
    // at another user's process, so it never leaves the user's session.
    QSet<qint32> seen{pid};
    qint32 p = own.ppid;
    for (int depth = 0; p > 0 && depth < 64 && !seen.contains(p); ++depth) {
        seen.insert(p);
        const Facts& up = facts(p, All);
        if (!up.users) break;
        id = known(up, {});
        if (id.isEmpty()) id = up.binaryAlias;
        if (!id.isEmpty()) return id;
        p = up.ppid;
    }
    return hints.binary.isEmpty() ? own.binary : hints.binary;
}

QString ProcAppIds::ownAppIdOf(qint32 pid) {
    const Facts& own = facts(pid, Ids | Binary);
    QString id = known(own, {});
    if (id.isEmpty()) id = own.binaryAlias;
    return id.isEmpty() ? own.binary : id;
}

QList<qint32> ProcAppIds::pidsWithAppId(const QString& appId) {
    QList<qint32> out;
    if (appId.isEmpty()) return out;
    DIR* dir = ::opendir(QFile::encodeName(m_root).constData());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isDigits(entry->d_name)) continue;
        bool ok = false;
        const qint32 pid = QByteArray(entry->d_name).toInt(&ok);
        if (ok && pid > 0 && isUsers(pid) && appIdOf(pid) == appId) out.append(pid);
    }
    ::closedir(dir);
    return out;
}
