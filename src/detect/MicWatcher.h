#pragma once

#include "platform/CaptureTarget.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Decides when a meeting application starts and stops using the microphone: every two seconds
// it reduces the sound server's capturing clients to application keys, keeps the keys of known
// meeting applications and browsers, and announces a key once it has been in use for 4 s
// (20 s for slow ones) and its end once it has been absent for 20 s.
//
// Main thread only: start(), stop(), poll(), the callbacks (called synchronously from inside a
// poll) and every access to the tables. The static helpers keep no state of their own and ask
// CaptureClients::shared(), whose calls are bounded in time; they are also used by the
// recording control and the diagnostic modes on the main thread. Time is
// Clock::shared().now(), so tests drive polls in injected time.
class MicWatcher final {
  public:
    struct MicApp {
        QString key;
        qint32 pid = 0;
        // Every process of the key that records the microphone, each once, in listing order.
        QList<AppProcess> processes = {};
    };
    struct MeetingApp {
        QString zh;
        QString en;
        bool slow = false;
        bool operator==(const MeetingApp&) const = default;
    };

    // Called once when a meeting application has qualified as a running meeting.
    std::function<void(const QString& key, const QString& name)> onStart;
    // Called once when an announced meeting has ended, with the key given to onStart.
    std::function<void(const QString& key)> onStop;

    static constexpr int pollIntervalMs = 2000;

    MicWatcher() = default;
    ~MicWatcher();
    // The timer's callback holds this object's address.
    MicWatcher(const MicWatcher&) = delete;
    MicWatcher& operator=(const MicWatcher&) = delete;

    // Begins (or restarts) polling, polling once at once.
    void start();
    // Invalidates and clears the timer: detection stops, the tables stay, so the first poll
    // after the next start() ends a meeting that ended meanwhile.
    void stop();
    // One polling step now, as the timer runs it.
    void poll();
    // One meeting announced and not yet ended, if any.
    std::optional<QString> meetingInProgress() const;
    // Polling between start() and stop().
    bool running() const { return m_timer != nullptr; }
    // The keys announced and not yet ended.
    const QSet<QString>& announced() const { return m_announced; }
    // Whether key was seen capturing within the last 20 s (announced or not).
    bool tracking(const QString& key) const { return m_firstSeen.contains(key); }
    // Nothing seen, nothing announced.
    bool idle() const { return m_firstSeen.isEmpty() && m_announced.isEmpty(); }
    // The application of a tracked key, with the processes that recorded the microphone in the
    // latest poll that saw it; none for a key not tracked.
    std::optional<MeetingTarget> target(const QString& key) const;

    // For tests that start from a meeting already announced: counts key as announced without
    // calling onStart. Its end is announced like any other once a poll has seen it and it has
    // then been absent for 20 s.
    void markAnnounced(const QString& key);

    // One entry per key, in the order the keys were first met.
    static QList<MicApp> appsUsingMic();
    // The key of an application id: a helper whose id extends that of a running application
    // folds into it; else the id itself, or "pid:" and the process id when there is none.
    static QString normalize(const QString& bundle, qint32 pid);
    // The first row of the table whose fragment occurs in the lower-cased key.
    static std::optional<MeetingApp> meetingApp(const QString& key);
    // Never empty.
    static QString displayName(const QString& key);
    // The table: (fragment, application) in lookup order.
    static const QList<std::pair<QString, MeetingApp>>& meetingApps();

  private:
    friend struct MicWatcherProbe; // tests fire the timer the way Qt does

    void tick();
    void dropTimer();

    // The polling timer; present while the watcher runs. Owned here, so its callback can
    // never run after the watcher is gone.
    std::unique_ptr<QTimer> m_timer;
    QHash<QString, QDateTime> m_firstSeen;
    QHash<QString, QDateTime> m_lastSeen;
    // Of each tracked key, as the latest poll that saw it listed them.
    QHash<QString, QList<AppProcess>> m_processes;
    QSet<QString> m_announced;
    bool m_ticking = false;
};
