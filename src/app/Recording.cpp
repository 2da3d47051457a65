// The life of one recording: offer, start, countdown, stop, and the finishing step that puts
// the mixed file into the pending folder. Main thread, except the finishing step's mix and move.
#include "app/AppState.h"
#include "app/Notifier.h"
#include "app/Presenter.h"
#include "audio/Recorder.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "service/Config.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QUuid>
#include <QtConcurrent>

namespace {
// The stop comes at the first tick() at or after this delay, because the card only shows the
// deadline and tick() acts on it.
constexpr int kCountdownSeconds = 120;
// 4 × 3600 s, compared with m_elapsed.
constexpr double kLimitSeconds = 14400;

// Carries the worker's outcome back to the main thread. When error is set the other fields keep
// their defaults, so error has to be looked at first.
struct Finished {
    std::optional<QString> error;
    QString file; // name in the pending folder
    bool stereo = false;
    bool systemHeard = false;
};

// Off the main thread: mix, move into the pending folder, clean the scratch folder.
Finished finishOffMainThread(std::shared_ptr<Recorder> recorder) {
    Finished out;
    try {
        const Recorder::Result result = recorder->finish();
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                             QStringLiteral(".m4a");
        const QString target = Config::pendingDir() + u'/' + name;
        // rename() fails across file systems (the scratch folder is in the cache folder);
        // fall back to a copy, never losing the source before the copy is complete.
        if (!QFile::rename(result.url, target)) {
            // QFile::copy() refuses to overwrite, so anything a failed rename left at the target
            // has to go first.
            QFile::remove(target);
            if (!QFile::copy(result.url, target)) {
                // A partial copy must not stay among the files waiting for upload.
                QFile::remove(target);
                throw UserError(tx("没能保存录音：", "Couldn't save the recording: ") + target);
            }
        }
        out.file = name;
        out.stereo = result.stereo;
        out.systemHeard = result.systemHeard;
    } catch (const std::exception& e) {
        out.error = errorText(e);
    }
    recorder->cleanup();
    return out;
}
} // namespace

// During a recording a meeting start never offers a card: a recording without a key adopts the
// meeting, the same meeting coming back cancels the countdown, and another meeting is ignored.
void AppState::meetingStarted(const QString& key, const QString& name) {
    if (m_recorder) {
        if (!m_recordingKey) {
            m_recordingKey = key;
            if (!m_meetingName)
                setMeetingName(name);
        }
        if (m_recordingKey != key)
            return;
        if (m_endingAt) {
            setEndingAt(std::nullopt);
            Presenter::shared().hideCard();
        }
        return;
    }
    // A declined meeting stays quiet until meetingEnded() takes its key out of the set.
    if (m_skipped.contains(key))
        return;
    setDetected(Detected{key, name});
    // The card's callbacks may run after this object is gone; the QPointer is null by then and
    // they do nothing.
    QPointer<AppState> self(this);
    Presenter::shared().showCard(AskCard{
        name,
        [self, key] {
            if (self)
                self->startRecording(key);
        },
        [self] {
            if (self)
                self->skipDetected();
        }});
}

void AppState::meetingEnded(const QString& key) {
    // Forgets the refusal, so the next meeting under the same key is offered again.
    m_skipped.remove(key);
    if (m_detected && m_detected->key == key) {
        setDetected(std::nullopt);
        Presenter::shared().hideCard();
    }
    // Only the end of the meeting tied to this recording starts the countdown; a recording without
    // a key runs on.
    if (!m_recorder || !m_recordingKey || *m_recordingKey != key)
        return;
    const QDateTime deadline = Clock::instance().now().addSecs(kCountdownSeconds);
    setEndingAt(deadline);
    QPointer<AppState> self(this);
    Presenter::shared().showCard(EndingCard{
        m_meetingName.value_or(tx("会议", "The meeting")), deadline,
        [self] {
            if (self)
                self->stopRecording();
        },
        [self] {
            if (self)
                self->keepRecording();
        }});
}

void AppState::skipDetected() {
    if (m_detected)
        m_skipped.insert(m_detected->key);
    setDetected(std::nullopt);
    Presenter::shared().hideCard();
}

void AppState::keepRecording() {
    setEndingAt(std::nullopt);
    // Without its key the recording no longer reacts to this meeting's end, but the next meeting
    // that starts can be adopted by meetingStarted().
    m_recordingKey.reset();
    Presenter::shared().hideCard();
}

// Settles which meeting the recording belongs to: the caller's key first, then the detected
// meeting, then one the watcher has announced. With none of these it starts without key or name.
void AppState::startRecording(const std::optional<QString>& fromMeeting) {
    if (m_recorder)
        return;
    std::optional<QString> key = fromMeeting;
    if (!key && m_detected)
        key = m_detected->key;
    if (!key && !m_watcher.announced.isEmpty())
        key = *m_watcher.announced.cbegin();
    std::optional<QString> name;
    if (key)
        name = (m_detected && m_detected->key == *key) ? m_detected->name : MicWatcher::displayName(*key);
    startRecordingTask(key, name);
}

// The arguments are taken by value because the coroutine goes on after its caller has returned,
// when references could dangle.
QCoro::Task<> AppState::startRecordingTask(std::optional<QString> key, std::optional<QString> name) {
    QPointer<AppState> self(this);
    auto asking = micAllowed();
    const bool allowed = co_await std::move(asking);
    // The object may have been destroyed while the permission was asked, so no member is touched
    // before this check.
    if (!self)
        co_return;
    if (!allowed) {
        setMessage(tx("Tavelko 没有麦克风权限。到“系统设置 › 隐私与安全性 › 麦克风”里打开 Tavelko。",
                      "Tavelko can't use the microphone. Turn it on in System Settings › Privacy & "
                      "Security › Microphone."));
        co_return;
    }
    // A second start may have won the race while the permission was asked.
    if (m_recorder)
        co_return;
    auto recorder = std::make_shared<Recorder>();
    try {
        recorder->start(m_systemAudio);
    } catch (const std::exception& e) {
        // No member has been changed yet, so a failed start leaves the state and an open offer as
        // they were.
        recorder->discard();
        setMessage(errorText(e));
        co_return;
    }
    setRecorder(recorder);
    m_recordingKey = key;
    setMeetingName(name);
    setDetected(std::nullopt);
    setEndingAt(std::nullopt);
    Presenter::shared().hideCard();
    m_meter.start(recorder);
    // A systemError() doesn't stop the recording; it goes on with the microphone alone and the
    // message gives the reason.
    if (const auto& reason = recorder->systemError())
        setMessage(tx(QStringLiteral("只录了麦克风：") + *reason,
                      QStringLiteral("Recording the microphone only: ") + *reason));
    else
        setMessage(std::nullopt);
    setElapsed(0);
    m_ticker = std::make_unique<QTimer>();
    m_ticker->setInterval(1000);
    // tick() may call stopRecording(), which destroys the timer. Queuing the call lets the timer's
    // own signal return first.
    connect(m_ticker.get(), &QTimer::timeout, this, [this] {
        QMetaObject::invokeMethod(this, &AppState::tick, Qt::QueuedConnection);
    });
    m_ticker->start();
}

void AppState::tick() {
    // A tick queued before a stop can still arrive after it.
    if (!m_recorder)
        return;
    const QDateTime now = Clock::instance().now();
    // Measured from the start time rather than by counting ticks, so late or missed ticks add no
    // drift: 90500 ms gives 90.5.
    setElapsed(double(m_recorder->startedAt().msecsTo(now)) / 1000.0);
    if (m_endingAt && now >= *m_endingAt) {
        stopRecording();
        return;
    }
    if (m_elapsed >= kLimitSeconds) {
        stopRecording();
        Notifier::post(tx("已经录了 4 个小时", "Recorded for 4 hours"),
                       tx("自动停止并上传了。还在开会的话，点菜单栏里的 Tavelko 重新开始。",
                          "Stopped and uploaded. If the meeting is still going, start a new recording "
                          "from the menu bar."));
    }
}

void AppState::stopRecording() {
    if (!m_recorder)
        return;
    m_ticker.reset();
    // Keeps the recorder alive past setRecorder(nullptr), for its start time and the finishing
    // step.
    std::shared_ptr<Recorder> recorder = m_recorder;
    setRecorder(nullptr);
    m_recordingKey.reset();
    setEndingAt(std::nullopt);
    m_meter.stop();
    Presenter::shared().hideCard();
    // The meeting's name, or a general word, followed by the local start time. It has to be built
    // before the meeting name is cleared below.
    const QString name = m_meetingName.value_or(tx("录音", "Recording")) + u' ' +
                         recorder->startedAt().toLocalTime().toString(QStringLiteral("M/d HH:mm"));
    // Copied now, so a change of the setting during the mix doesn't affect this recording's
    // message.
    const bool systemAudio = m_systemAudio;
    setBusy(tx("正在整理录音…", "Preparing the recording…"));
    finishRecording(std::move(recorder), name, systemAudio);
    setMeetingName(std::nullopt);
}

// Runs on the main thread up to the first co_await, so m_finishing is already raised when
// stopRecording() goes on.
QCoro::Task<> AppState::finishRecording(std::shared_ptr<Recorder> recorder, QString name,
                                        bool systemAudio) {
    ++m_finishing;
    QPointer<AppState> self(this);
    // Read before the reset below empties the pointer.
    const QDateTime startedAt = recorder->startedAt();
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
    // twice when they own captures.
    QFuture<Finished> work = QtConcurrent::run(finishOffMainThread, recorder);
    recorder.reset();
    const Finished done = co_await work;
    // After the wait the object may be gone, and m_finishing with it.
    if (!self)
        co_return;
    --m_finishing;
    if (done.error) {
        setBusy(std::nullopt);
        setMessage(done.error);
        emit finished();
        co_return;
    }
    // Fetched after the wait, so entries added or removed during the mix are respected.
    QList<Pending> list = pendingList();
    list.append(Pending{done.file, name, startedAt, done.stereo});
    setPendingList(list);
    if (systemAudio && !done.systemHeard)
        setMessage(tx("这次没录到电脑里的声音。如果别人说的话没录上，到“系统设置 › 隐私与安全性 › "
                      "屏幕与系统录音”里允许 Tavelko 录系统声音。",
                      "No system audio was captured. If other people's voices are missing, allow "
                      "Tavelko under System Settings › Privacy & Security › Screen & System Audio "
                      "Recording."));
    // Announces the end of the local step; the upload pass only starts after it.
    emit finished();
    auto pass = retryPending();
    co_await std::move(pass);
}

// Drops the recording without a pending entry. It also works with no recorder, and leaves
// recordings already in their finishing step alone.
void AppState::discardRecording() {
    m_ticker.reset();
    if (m_recorder)
        m_recorder->discard();
    setRecorder(nullptr);
    m_recordingKey.reset();
    setMeetingName(std::nullopt);
    setEndingAt(std::nullopt);
    m_meter.stop();
    Presenter::shared().hideCard();
}
