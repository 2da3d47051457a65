#pragma once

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

// Decides when a meeting application starts and stops using the microphone.
// Main thread only.
class MicWatcher final {
public:
    struct MicApp {
        QString key;
        qint32 pid = 0;
    };
    struct MeetingApp {
        QString zh;
        QString en;
        bool slow = false;
    };

    std::function<void(const QString& key, const QString& name)> onStart;
    std::function<void(const QString& key)> onStop;
    std::unique_ptr<QTimer> timer;
    QHash<QString, QDateTime> firstSeen;
    QHash<QString, QDateTime> lastSeen;
    QSet<QString> announced;

    // Begins (or restarts) polling, polling once at once.
    void start();
    // Invalidates and clears the timer: detection stops, the tables stay.
    void stop();

    static QList<MicApp> appsUsingMic();
    static std::optional<MeetingApp> meetingApp(const QString& key);
    static QString displayName(const QString& key);
};
