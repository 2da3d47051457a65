#pragma once

#include <QDateTime>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class SystemAudioTap;

// One recording in progress: its scratch folder, the microphone capture and, optionally, the
// system-audio tap. Created and started on the main thread; finish() runs on one background
// thread at a time; the capture thread only appends and publishes micLevel.
class Recorder final {
public:
    struct Result {
        QString url;
        double seconds = 0;
        bool systemHeard = false;
        bool stereo = false;
    };

    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const QString& folder() const { return m_folder; }
    const QDateTime& startedAt() const { return m_startedAt; }

    void start(bool includeSystemAudio);
    Result finish();
    void cleanup();
    void discard();

    float micLevel() const { return m_micLevel.load(std::memory_order_relaxed); }
    SystemAudioTap* tap() const { return m_tap.get(); }
    const std::optional<QString>& systemError() const { return m_systemError; }

private:
    QString m_folder;
    QDateTime m_startedAt;
    std::mutex m_micLock;
    std::unique_ptr<SystemAudioTap> m_tap;
    std::optional<QString> m_systemError;
    std::atomic<float> m_micLevel{0.0f};
};
