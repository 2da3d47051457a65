/*
 * Turns repeated looks at who records the microphone into start and end announcements for meeting
 * applications. Each tick() takes the capturing applications from appsUsingMic(), which merges
 * processes under the key normalize() gives them, and keeps those meetingApp() finds in the table.
 * It then compares the first-seen and last-seen times with the waits below. The two time tables
 * and the process table gain and lose a key in the same poll, while the announced set holds the
 * keys whose end is still to be reported.
 */
#include "detect/MicWatcher.h"

#include "common/Clock.h"
#include "common/Text.h"
#include "platform/CaptureClients.h"

namespace {

// Polls come every 2000 ms, so an application that need not wait longer qualifies at about the
// third poll in a row, at 0, 2 and 4 s.
constexpr qint64 kWaitMs = 4000;
constexpr qint64 kSlowWaitMs = 20000;
constexpr qint64 kGoneMs = 20000;

struct Row {
    // Must be lower case, because meetingApp() searches for it in a lower-cased key.
    const char* fragment;
    const char* zh;
    const char* en;
    // Selects kSlowWaitMs instead of kWaitMs; set for the browsers and several chat applications.
    bool slow;
};

// The first 21 rows are the common table; the rows after them name the Linux clients and
// browsers whose ids none of those rows matches. They come last so that no key of the first
// rows changes row.
constexpr Row kRows[] = {
    {"com.tencent.meeting", "腾讯会议", "Tencent Meeting", false},
    {"voovmeeting", "VooV Meeting", "VooV Meeting", false},
    {"feishu", "飞书", "Feishu", false},
    {"lark", "飞书", "Lark", false},
    {"dingtalk", "钉钉", "DingTalk", false},
    {"com.tencent.weworkmac", "企业微信", "WeCom", false},
    {"us.zoom", "Zoom", "Zoom", false},
    {"com.microsoft.teams", "Microsoft Teams", "Microsoft Teams", false},
    {"webex", "Webex", "Webex", false},
    {"cisco", "Webex", "Webex", false},
    {"com.skype", "Skype", "Skype", false},
    {"com.apple.facetime", "FaceTime", "FaceTime", false},
    {"com.tencent.xinwechat", "微信", "WeChat", true},
    {"com.hnc.discord", "Discord", "Discord", true},
    {"com.tinyspeck.slackmacgap", "Slack", "Slack", true},
    {"com.google.chrome", "Chrome 里的会议", "a meeting in Chrome", true},
    {"com.apple.safari", "Safari 里的会议", "a meeting in Safari", true},
    {"com.microsoft.edgemac", "Edge 里的会议", "a meeting in Edge", true},
    {"company.thebrowser", "Arc 里的会议", "a meeting in Arc", true},
    {"com.brave.browser", "Brave 里的会议", "a meeting in Brave", true},
    {"org.mozilla.firefox", "Firefox 里的会议", "a meeting in Firefox", true},
    // Linux clients and browsers.
    {"com.tencent.wemeet", "腾讯会议", "Tencent Meeting", false},
    {"teams_for_linux", "Microsoft Teams", "Microsoft Teams", false},
    {"org.jitsi.jitsi-meet", "Jitsi Meet", "Jitsi Meet", false},
    {"com.tencent.wechat", "微信", "WeChat", true},
    {"com.discordapp.discord", "Discord", "Discord", true},
    {"com.slack.slack", "Slack", "Slack", true},
    {"org.chromium.chromium", "Chromium 里的会议", "a meeting in Chromium", true},
    {"com.microsoft.edge", "Edge 里的会议", "a meeting in Edge", true},
    {"com.vivaldi.vivaldi", "Vivaldi 里的会议", "a meeting in Vivaldi", true},
    {"com.opera.opera", "Opera 里的会议", "a meeting in Opera", true},
};

// "pid:" followed by a decimal 32-bit integer (optional sign, nothing else).
std::optional<qint32> pidOfKey(const QString& key) {
    if (!key.startsWith(QLatin1String("pid:"))) return std::nullopt;
    const QString digits = key.mid(4);
    qsizetype i = 0;
    if (i < digits.size() && (digits[i] == u'+' || digits[i] == u'-')) ++i;
    if (i == digits.size()) return std::nullopt;
    // Checked by hand because toInt() would also accept surrounding blanks. What is left for ok to
    // catch is overflow: "pid:2147483648" gives none.
    for (qsizetype j = i; j < digits.size(); ++j) {
        if (digits[j] < u'0' || digits[j] > u'9') return std::nullopt;
    }
    bool ok = false;
    const qint32 pid = digits.toInt(&ok);
    return ok ? std::optional(pid) : std::nullopt;
}

} // namespace

MicWatcher::~MicWatcher() = default;

const QList<std::pair<QString, MicWatcher::MeetingApp>>& MicWatcher::meetingApps() {
    static const QList<std::pair<QString, MeetingApp>> table = [] {
        QList<std::pair<QString, MeetingApp>> rows;
        for (const Row& r : kRows) {
            rows.append({QString::fromUtf8(r.fragment),
                         MeetingApp{QString::fromUtf8(r.zh), QString::fromUtf8(r.en), r.slow}});
        }
        return rows;
    }();
    return table;
}

void MicWatcher::dropTimer() {
    if (!m_timer) return;
    m_timer->stop();
    if (m_ticking) {
        // Called from inside the timer's own callback: let Qt delete it once that returns.
        QObject::disconnect(m_timer.get(), nullptr, nullptr, nullptr);
        // release() empties m_timer at once, so running() is already false and start() can put a
        // new timer in place before the old one is deleted.
        m_timer.release()->deleteLater();
    } else {
        m_timer.reset();
    }
}

void MicWatcher::start() {
    // Without this a second start() would replace the timer without regard to a callback still
    // running in it.
    dropTimer();
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(pollIntervalMs);
    // The timer is the connection's context and dies with the watcher, so the callback never
    // runs on a watcher that is gone.
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { tick(); });
    m_timer->start();
    // Comes after the timer is set, so a callback that calls stop() during this first poll finds a
    // timer to drop.
    tick();
}

void MicWatcher::stop() {
    dropTimer();
}

void MicWatcher::poll() {
    tick();
}

void MicWatcher::tick() {
    m_ticking = true;
    // One reading serves the whole poll, so keys seen together get equal times.
    const QDateTime now = Clock::shared().now();

    QSet<QString> active;
    for (MicApp& app : appsUsingMic()) {
        if (!meetingApp(app.key)) continue;
        active.insert(app.key);
        m_processes.insert(app.key, std::move(app.processes));
    }
    for (const QString& key : std::as_const(active)) {
        // The first time survives a short absence: a key seen at 0 s, missing at 2 s and back at 4
        // s still counts from 0 s and qualifies at once if it is not slow.
        if (!m_firstSeen.contains(key)) m_firstSeen.insert(key, now);
        m_lastSeen.insert(key, now);
    }

    // A copy: entries are removed on the way.
    const QHash<QString, QDateTime> snapshot = m_firstSeen;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const QString& key = it.key();
        const QDateTime& first = it.value();
        const QDateTime last = m_lastSeen.value(key, first);
        if (active.contains(key)) {
            const auto app = meetingApp(key);
            const qint64 wait = app && app->slow ? kSlowWaitMs : kWaitMs;
            if (!m_announced.contains(key) && first.msecsTo(now) >= wait) {
                // Recorded before the call, so onStart already finds the key in announced() and
                // meetingInProgress().
                m_announced.insert(key);
                // A copy, so a callback that replaces the callbacks does not destroy itself.
                if (auto callback = onStart) callback(key, displayName(key));
            }
        } else if (last.msecsTo(now) >= kGoneMs) {
            // Cleared before onStop runs, so inside that callback tracking() is false and target()
            // gives none for the key.
            m_firstSeen.remove(key);
            m_lastSeen.remove(key);
            m_processes.remove(key);
            // remove() tells whether the key was there; an application that left before it
            // qualified ends without a call.
            if (m_announced.remove(key)) {
                if (auto callback = onStop) callback(key);
            }
        }
    }
    m_ticking = false;
}

QList<MicWatcher::MicApp> MicWatcher::appsUsingMic() {
    CaptureClients& clients = CaptureClients::shared();
    const qint32 ownPid = clients.ownPid();
    const QList<CaptureClients::Process> processes = clients.processes();
    QString ownBundle;
    if (!processes.isEmpty()) ownBundle = clients.ownAppId();

    QList<MicApp> apps;
    QHash<QString, qsizetype> byKey;
    for (const CaptureClients::Process& p : processes) {
        if (!p.runningInput) continue;
        if (p.pid == ownPid) continue;
        const QString& bundle = p.appId;
        // Leaves out further processes that carry this application's own id. When that id is
        // unknown, only the process id check above applies.
        if (!ownBundle.isEmpty() && ownBundle == bundle) continue;
        const QString key = normalize(bundle, p.pid);
        qsizetype at = byKey.value(key, -1);
        if (at >= 0) {
            // The entry ends up with the process id listed last for its key, while processes keeps
            // them all.
            apps[at].pid = p.pid;
        } else {
            at = apps.size();
            byKey.insert(key, at);
            apps.append(MicApp{key, p.pid});
        }
        // A process with several connections that record is one process of the application.
        const AppProcess process{p.pid, p.binary, p.portalAppId};
        if (!apps[at].processes.contains(process)) apps[at].processes.append(process);
    }
    return apps;
}

QString MicWatcher::normalize(const QString& bundle, qint32 pid) {
    QStringList pieces = bundle.split(u'.', Qt::SkipEmptyParts);
    CaptureClients& clients = CaptureClients::shared();
    // Drops trailing pieces until a running application matches: for "com.example.app.helper" it
    // asks for the whole id, then "com.example.app", then "com.example". It stops at two pieces,
    // so a bare "com" is not asked for.
    while (pieces.size() >= 2) {
        const QString candidate = pieces.join(u'.');
        if (clients.hasRunningApp(candidate)) return candidate;
        pieces.removeLast();
    }
    if (!bundle.isEmpty()) return bundle;
    return QStringLiteral("pid:") + QString::number(pid);
}

std::optional<MicWatcher::MeetingApp> MicWatcher::meetingApp(const QString& key) {
    // A process id names no known application, so tick() never tracks such a key.
    if (key.startsWith(QLatin1String("pid:"))) return std::nullopt;
    const QString lower = key.toLower();
    // The first match wins, so row order matters: "com.microsoft.edgemac" also contains the later
    // fragment "com.microsoft.edge", and the earlier row answers.
    for (const auto& [fragment, app] : meetingApps()) {
        if (lower.contains(fragment)) return app;
    }
    return std::nullopt;
}

QString MicWatcher::displayName(const QString& key) {
    if (const auto app = meetingApp(key)) return isChinese() ? app->zh : app->en;
    CaptureClients& clients = CaptureClients::shared();
    // An empty name counts as no name, and the search goes on to the process id and then to the
    // general text.
    if (auto name = clients.appName(key); name && !name->isEmpty()) return *name;
    if (const auto pid = pidOfKey(key)) {
        if (auto name = clients.appNameOfPid(*pid); name && !name->isEmpty()) return *name;
    }
    return tx("一个 App", "An app");
}

std::optional<MeetingTarget> MicWatcher::target(const QString& key) const {
    const auto it = m_processes.constFind(key);
    if (it == m_processes.cend()) return std::nullopt;
    // An application absent for less than 20 s still has its entry, so the processes given may
    // have stopped recording.
    return MeetingTarget{displayName(key), *it};
}

std::optional<QString> MicWatcher::meetingInProgress() const {
    if (m_announced.isEmpty()) return std::nullopt;
    // A QSet has no fixed order, so with several meetings announced any one of them may be
    // returned.
    return *m_announced.cbegin();
}

void MicWatcher::markAnnounced(const QString& key) {
    // Makes no first-seen entry. tick() looks for ended keys among those entries, so a key that no
    // poll has seen stays announced.
    m_announced.insert(key);
}
