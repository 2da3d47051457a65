/*
 * Takes a recording from the offer card to the upload queue. Meeting starts and ends change the
 * cards and the key a recording is tied to; start() puts a Recorder into m_recorder, and while
 * that pointer is set a tick each second checks its length, its health, the disk and the deadline.
 * stopRecording() clears the pointer first and hands the recorder to finish(), so a new recording
 * can begin while the last one is still being mixed. Starting, halting and mixing run on worker
 * threads; after each wait the coroutines check that the session still exists before they touch
 * it.
 */
#include "app/RecordingSession.h"

#include "app/Announcer.h"
#include "app/Presenter.h"
#include "app/Recovery.h"
#include "app/StatusLines.h"
#include "app/UploadQueue.h"
#include "audio/Recorder.h"
#include "audio/ScratchFolder.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "common/Text.h"
#include "detect/MicWatcher.h"
#include "platform/Paths.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QUuid>
#include <QtConcurrent>

namespace {
// A meeting that drops and comes back under the same key within these two minutes stays in one
// recording, because meetingStarted() then clears the deadline.
constexpr int kCountdownSeconds = 120;
// Four hours, a figure the notification in tick() spells out in words, so the two have to change
// together.
constexpr double kLimitSeconds = 14400;
// Less room than this for capture on the scratch disk is worth a warning at the start.
constexpr double kRoomWarnSeconds = 3600;

// What the worker hands back to finish(). Without an error, file names a recording in the pending
// folder; with one, only error, kept and disk carry meaning.
struct Finished {
    std::optional<QString> error;
    bool kept = false; // the scratch folder stays: the audio is there, recovery saves it later
    QString file;      // name in the pending folder
    bool stereo = false;
    bool systemHeard = false;
    ComputerMode mode = ComputerMode::None; // the computer sound the file holds
    Recorder::Disk disk; // where the capture files stood when the recording ended
};

// Off the main thread: mix, move into the pending folder, clean the scratch folder. Audio that
// could not be saved is never deleted: only when the mixer found nothing recorded is the
// folder removed after a failure.
Finished finishOffMainThread(std::shared_ptr<Recorder> recorder) {
    Finished out;
    try {
        // The mix and the move share one try block, and the fields of out are filled only after
        // both succeeded, so a failure never leaves a file name behind.
        const Recorder::Result result = recorder->finish();
        out.file = Recovery::moveIntoPending(result.url);
        out.stereo = result.stereo;
        out.systemHeard = result.systemHeard;
        out.mode = result.mode;
    } catch (const RecorderError& e) {
        // kept stays false on this path, so the cleanup below removes the scratch folder.
        out.error = errorText(e);
    } catch (const std::exception& e) {
        out.error = errorText(e);
        out.kept = true;
    }
    // Read on success and failure alike, and before the cleanup, so finish() can say what a full
    // disk cost even when the mix failed.
    out.disk = recorder->disk();
    if (!out.kept) recorder->cleanup();
    return out;
}

// A length of audio as the messages about the disk give it: "4 min 5 s", "12 s".
QString duration(double seconds) {
    // Adding 0.5 before the cast rounds to the nearest second: 244.6 becomes 245 and reads "4 min
    // 5 s", while 59.5 becomes 60 and reads "1 min 0 s".
    const qint64 whole = qint64(seconds + 0.5);
    const QString m = QString::number(whole / 60), s = QString::number(whole % 60);
    if (whole < 60) return tx(s + QStringLiteral(" 秒"), s + QStringLiteral(" s"));
    return tx(m + QStringLiteral(" 分 ") + s + QStringLiteral(" 秒"),
              m + QStringLiteral(" min ") + s + QStringLiteral(" s"));
}

// What the user is told about the scratch disk while recording and after it.
namespace DiskText {
QString fullTitle() {
    return tx("磁盘满了", "The disk is full");
}
// The 10 minutes here and in losing() are fixed wording, not read from the recorder; a change of
// how much it holds in memory has to be made in these texts too.
QString full() {
    return tx("磁盘满了。Tavelko 先把录音存在内存里（最多 10 "
              "分钟），有空间了就写回磁盘。请现在腾出一些空间。",
              "The disk is full. Tavelko keeps the recording in memory for up to 10 minutes and "
              "writes it to the disk as soon as there is space. Free some space now.");
}
QString spaceAgain() {
    return tx("磁盘又有空间了，录音一点没丢。",
              "There is space on the disk again; nothing of the recording was lost.");
}
// held is only the part not yet written, not the length of the recording.
QString stillFull(double held) {
    return tx(QStringLiteral("磁盘还是满的。录音的最后 ") + duration(held) +
                  QStringLiteral("先存在内存里，有空间了 Tavelko 就把录音整理好并上传。请现在腾出"
                                 "一些空间，在那之前不要退出 Tavelko。"),
              QStringLiteral("The disk is still full. Tavelko holds the last ") + duration(held) +
                  QStringLiteral(" of the recording in memory and finishes and uploads it as soon "
                                 "as there is space. Free some space now, and keep Tavelko "
                                 "running until then."));
}
QString losingTitle() {
    return tx("录音在丢失", "The recording is losing audio");
}
// kept counts the audio in memory as well as on the disk, since both survive once there is space.
QString losing(double kept) {
    return tx(QStringLiteral("磁盘还是满的，内存里的 10 分钟也用完了。录音保住了 ") +
                  duration(kept) + QStringLiteral("；腾出空间之前，接下来的声音会丢失。"),
              QStringLiteral("The disk is still full and the 10 minutes in memory are used up. ") +
                  duration(kept) +
                  QStringLiteral(" of the recording is kept; what comes next is lost until there "
                                 "is space."));
}
// With 3000 s written and 120 s lost, finish() passes 3000 and 3120, which reads "50 min 0 s of
// the 52 min 0 s recorded was kept".
QString lost(double kept, double recorded) {
    return tx(QStringLiteral("磁盘满了：录下的 ") + duration(recorded) +
                  QStringLiteral("里保住了 ") + duration(kept) + QStringLiteral("。"),
              QStringLiteral("The disk was full: ") + duration(kept) + QStringLiteral(" of the ") +
                  duration(recorded) + QStringLiteral(" recorded was kept."));
}
QString lowRoomTitle() {
    return tx("磁盘空间不多了", "Little room on the disk");
}
// The text promises less than an hour, so callers use it only below kRoomWarnSeconds; raising that
// limit would make the wording untrue.
QString lowRoom(double seconds) {
    return tx(QStringLiteral("磁盘空间只够录不到一个小时（大约 ") + duration(seconds) +
                  QStringLiteral("）。腾出一些空间，免得录音中断。"),
              QStringLiteral("There is room for less than an hour of recording on this disk "
                             "(about ") +
                  duration(seconds) +
                  QStringLiteral("). Free some space so the recording isn't cut short."));
}
} // namespace DiskText

// The error's own text followed by the promise that the recording is safe.
QString keptMessage(const QString& error) {
    // Keeps the joined text from getting two full stops: "Write failed" gains ". " before the
    // promise, "Write failed." only the space.
    const bool closed = error.endsWith(u'.') || error.endsWith(u'。') || error.endsWith(u'!') ||
                        error.endsWith(u'）') || error.endsWith(u'！');
    return tx(error + (closed ? QString() : QStringLiteral("。")) +
                  QStringLiteral("录音还留在本机，Tavelko 会自动再保存一次。"),
              error + (closed ? QStringLiteral(" ") : QStringLiteral(". ")) +
                  QStringLiteral("The recording is kept on this computer; Tavelko will save it "
                                 "again by itself."));
}
} // namespace

// choices is a function, not a value: it is called anew for each room check, start and stop, so a
// changed setting counts from the next of these.
RecordingSession::RecordingSession(MicWatcher& watcher, UploadQueue& queue, StatusLines& status,
                                   Announcer& announcer, std::function<SoundChoices()> choices,
                                   QObject* parent)
    : QObject(parent), m_watcher(watcher), m_queue(queue), m_status(status), m_announcer(announcer),
      m_choices(std::move(choices)) {}

RecordingSession::~RecordingSession() = default;

// While a recording runs no offer is shown: the meeting is adopted, recognised as the recorded one
// coming back, or ignored. Otherwise it is offered, unless the user skipped it.
void RecordingSession::meetingStarted(const QString& key, const QString& name) {
    if (m_recorder) {
        if (!m_recordingKey) {
            // A recording started without a meeting, or released by keepRecording(), has no key.
            // It takes this one, so the end of this meeting will bring up the countdown; a name it
            // already has stays.
            m_recordingKey = key;
            if (!m_meetingName) {
                assign(m_meetingName, name);
                ScratchFolder::setName(m_recorder->folder(), m_meetingName);
            }
        }
        if (m_recordingKey != key) return;
        // The recorded meeting is back during its countdown. Without clearing the deadline, tick()
        // would still stop the recording in the middle of the meeting.
        if (m_endingAt) {
            assign(m_endingAt, std::nullopt);
            Presenter::shared().hideCard();
        }
        return;
    }
    // A skip lasts until meetingEnded() removes the key, so repeated starts of the same meeting
    // don't bring the card back.
    if (m_skipped.contains(key)) return;
    // Set before the card appears, because skipDetected() and startRecording() take the key and
    // the name from it.
    assign(m_detected, Detected{key, name});
    // The card may still hold its callbacks when this session is gone; the QPointer is null by
    // then and the click does nothing.
    QPointer<RecordingSession> self(this);
    Presenter::shared().showCard(AskCard{name,
                                         [self, key] {
                                             if (self) self->startRecording(key);
                                         },
                                         [self] {
                                             if (self) self->skipDetected();
                                         },
                                         checkRoom(key)});
}

// Returns the warning for the offer card and also tells it through tellRoom(). With 720,000,000
// bytes free at 400,000 bytes a second there is room for 1800 s, below the hour, so the card says
// about 30 min 0 s. An unknown free size or a rate of zero gives no warning.
std::optional<QString> RecordingSession::checkRoom(const std::optional<QString>& meetingKey) {
    if (m_recorder) return std::nullopt;
    const auto free = Recorder::freeBytesIn(Paths::tempDir());
    const std::int64_t rate = Recorder::expectedBytesPerSecond(computerTarget(meetingKey));
    if (!free || rate <= 0) return std::nullopt;
    const double room = double(*free) / double(rate);
    if (room >= kRoomWarnSeconds) {
        // Enough room makes the notification available again, so a later shortage is announced
        // anew.
        m_roomNotified = false;
        return std::nullopt;
    }
    tellRoom(room);
    return DiskText::lowRoom(room);
}

// Sets the status line at each call but posts the notification once per shortage. It stays quiet
// while finish() waits for space, so that the request to keep the application running isn't
// replaced from here.
void RecordingSession::tellRoom(double seconds) {
    if (m_waitingForRoom > 0) return;
    const QString text = DiskText::lowRoom(seconds);
    m_status.setMessage(text);
    if (m_roomNotified) return;
    m_roomNotified = true;
    m_announcer.post(DiskText::lowRoomTitle(), text);
}

void RecordingSession::meetingEnded(const QString& key) {
    // Forgets the skip, so the next meeting under the same key is offered again.
    m_skipped.remove(key);
    if (m_detected && m_detected->key == key) {
        assign(m_detected, std::nullopt);
        Presenter::shared().hideCard();
    }
    // Only the end of the recorded meeting starts the countdown. A recording without a key goes on
    // until the user stops it or it reaches the time limit.
    if (!m_recorder || !m_recordingKey || *m_recordingKey != key) return;
    // Taken from the same clock tick() compares with. A meeting that ends at 15:00:00 gets the
    // deadline 15:02:00, and the first tick at or after it stops the recording.
    const QDateTime deadline = Clock::shared().now().addSecs(kCountdownSeconds);
    assign(m_endingAt, deadline);
    QPointer<RecordingSession> self(this);
    Presenter::shared().showCard(EndingCard{m_meetingName.value_or(tx("会议", "The meeting")),
                                            deadline,
                                            [self] {
                                                if (self) self->stopRecording();
                                            },
                                            [self] {
                                                if (self) self->keepRecording();
                                            }});
}

void RecordingSession::skipDetected() {
    // The key has to be saved before m_detected is cleared on the next line.
    if (m_detected) m_skipped.insert(m_detected->key);
    assign(m_detected, std::nullopt);
    Presenter::shared().hideCard();
}

// Unties the recording from its meeting, so another end reported for the same key starts no second
// countdown. The meeting's name stays for the file.
void RecordingSession::keepRecording() {
    assign(m_endingAt, std::nullopt);
    m_recordingKey.reset();
    Presenter::shared().hideCard();
}

// The key comes from the card first, then from an offer still open, then from a meeting the
// watcher sees in progress; with none of them the recording starts without key or name.
void RecordingSession::startRecording(const std::optional<QString>& fromMeeting) {
    if (m_recorder) return;
    std::optional<QString> key = fromMeeting;
    if (!key && m_detected) key = m_detected->key;
    if (!key) key = m_watcher.meetingInProgress();
    std::optional<QString> name;
    if (key)
        name = (m_detected && m_detected->key == *key) ? m_detected->name
                                                       : MicWatcher::displayName(*key);
    start(key, name);
}

// The arguments are taken by value because the coroutine goes on after its caller has returned.
// m_recorder is set before the first wait, so a second start meanwhile finds it and leaves.
QCoro::Task<> RecordingSession::start(std::optional<QString> key, std::optional<QString> name) {
    QPointer<RecordingSession> self(this);
    if (m_recorder) co_return;
    auto recorder = std::make_shared<Recorder>();
    // The sound server is asked off the main thread; the recording shows at once.
    const CaptureTarget computer = computerTarget(key);
    // The worker shares ownership of the recorder, which therefore outlives a stop during the
    // start. Exceptions come back as text; an empty optional means it started.
    QFuture<std::optional<QString>> starting =
        QtConcurrent::run([recorder, computer]() -> std::optional<QString> {
            try {
                recorder->start(computer);
                return std::nullopt;
            } catch (const std::exception& e) {
                return errorText(e);
            }
        });
    assign(m_recorder, recorder);
    assign(m_computer, computer);
    // A mode left here would hide the new recorder's own mode in computerMode().
    m_stagedMode.reset();
    m_recordingKey = key;
    assign(m_meetingName, name);
    // For a recovery after a crash: the recording is named as it would have been.
    ScratchFolder::setName(recorder->folder(), name);
    assign(m_detected, std::nullopt);
    assign(m_endingAt, std::nullopt);
    Presenter::shared().hideCard();
    m_meter.start(recorder);
    m_status.setMessage(std::nullopt);
    // From here the "told" states begin afresh, so each recording gives its own warnings once.
    m_diskTold = DiskTold::Nothing;
    assign(m_elapsed, 0.0);
    m_toldInterrupted = false;
    m_toldMicLost = false;
    m_toldFallback = false;
    m_ticker = std::make_unique<QTimer>();
    m_ticker->setInterval(1000);
    // tick() may stop the recording, which destroys this timer. Queuing the call lets the timer's
    // signal finish first; a tick still queued after a stop finds no recorder and returns.
    connect(m_ticker.get(), &QTimer::timeout, this, [this] {
        QMetaObject::invokeMethod(this, &RecordingSession::tick, Qt::QueuedConnection);
    });
    m_ticker->start();

    const std::optional<QString> failed = co_await starting;
    // Stopped or discarded meanwhile: the recorder saw to it (Recorder's threading).
    if (!self || m_recorder != recorder) co_return;
    // The recording has been shown as running since before the wait, so a failed start is taken
    // back as a whole and only the reason stays in the status line.
    if (failed) {
        discardRecording();
        m_status.setMessage(*failed);
        co_return;
    }
    // The remarks are gathered into one text, since each setMessage() replaces the one before.
    std::optional<QString> message;
    if (const auto& reason = recorder->systemError())
        message = tx(QStringLiteral("只录了麦克风：") + *reason,
                     QStringLiteral("Recording the microphone only: ") + *reason);
    // A warning only: the recording goes on, and a disk that fills is told when it happens.
    const auto free = recorder->freeBytes();
    // Measured again with the recorder's own rate; the check before the offer had only an expected
    // one.
    if (const std::int64_t rate = recorder->bytesPerSecond(); free && rate > 0) {
        const double room = double(*free) / double(rate);
        if (room < kRoomWarnSeconds) {
            tellRoom(room);
            message = message ? *message + u' ' + DiskText::lowRoom(room) : DiskText::lowRoom(room);
        }
    }
    // Has to follow tellRoom(), which sets the low-room text alone and would otherwise wipe out
    // the microphone-only notice.
    if (message) m_status.setMessage(message);
}

// One application's sound is picked only when the user chose that and a meeting is known; without
// a key there is no application to pick, so all computer sound is taken.
CaptureTarget RecordingSession::computerTarget(const std::optional<QString>& key) const {
    const SoundChoices choices = m_choices();
    if (!choices.computer) return CaptureTarget::none();
    if (choices.meetingAppOnly && key) return CaptureTarget::computer(m_watcher.target(*key));
    return CaptureTarget::computer();
}

ComputerMode RecordingSession::computerMode() const {
    if (!m_recorder) return ComputerMode::None;
    return m_stagedMode.value_or(m_recorder->computerMode());
}

void RecordingSession::tick() {
    if (!m_recorder) return;
    const QDateTime now = Clock::shared().now();
    // Computed from the start time instead of counting ticks, so late or missed ticks don't make
    // the length drift.
    assign(m_elapsed, double(m_recorder->startedAt().msecsTo(now)) / 1000.0);
    // The recording goes on by itself; told once, so the user knows why a stretch is silent.
    if (!m_toldInterrupted && m_recorder->interrupted()) {
        m_toldInterrupted = true;
        m_status.setMessage(
            tx("录音时电脑的声音服务断开了。Tavelko 在它恢复后接着录，断开的那段是静音。",
               "The computer's sound service stopped during the recording. Tavelko "
               "carried on when it came back; that stretch is silent."));
    }
    // Told once, in the panel and as a notification: the user may not have noticed the
    // headset's battery or cable, and every minute without it is a minute of the meeting lost.
    if (!m_toldMicLost && m_recorder->micLost()) {
        m_toldMicLost = true;
        const QString text =
            tx("麦克风断开了：这段时间录不到你说的话（是静音）。麦克风接回来后会接着录。",
               "The microphone went away: that stretch holds silence, not your voice. "
               "Recording goes on with the microphone once it's back.");
        m_status.setMessage(text);
        m_announcer.post(tx("麦克风断开了", "The microphone went away"), text);
    }
    // Told once: from here on the recording holds all computer sound, music and all.
    if (!m_toldFallback && m_computer.app && computerMode() == ComputerMode::Fallback) {
        m_toldFallback = true;
        const QString& app = m_computer.app->name;
        m_status.setMessage(tx(QStringLiteral("没找到 ") + app +
                                   QStringLiteral(" 自己的声音，改录电脑里的全部声音。"),
                               QStringLiteral("Recording all computer sound: couldn't find ") +
                                   app + QStringLiteral("'s own sound.")));
    }
    // Uses m_recorder unchecked, so it has to run before the two stops below, which clear it.
    watchDisk();
    // Returning here matters: m_elapsed keeps its value after a stop, and a recording past the
    // limit would also get the four-hour notification.
    if (m_endingAt && now >= *m_endingAt) {
        stopRecording();
        return;
    }
    if (m_elapsed >= kLimitSeconds) {
        stopRecording();
        m_announcer.post(tx("已经录了 4 个小时", "Recorded for 4 hours"),
                         tx("自动停止并上传了。还在开会的话，点系统托盘里的 Tavelko 图标重新开始。",
                            "Stopped and uploaded. If the meeting is still going, start a new "
                            "recording from the Tavelko icon in the system tray."));
    }
}

// Speaks only when the state changes. Audio held in memory moves it from Nothing to Full, an
// emptied memory back to Nothing, and lost audio to Losing from either. No branch leaves Losing,
// so a recording that lost audio is never told here that nothing was lost; start() resets it.
void RecordingSession::watchDisk() {
    const Recorder::Disk disk = m_recorder->disk();
    if (disk.lostSeconds > 0) {
        if (m_diskTold == DiskTold::Losing) return;
        m_diskTold = DiskTold::Losing;
        // 1800 s on the disk and 600 s in memory are given as 40 min 0 s kept.
        const QString text = DiskText::losing(disk.writtenSeconds + disk.heldSeconds);
        m_status.setMessage(text);
        m_announcer.post(DiskText::losingTitle(), text);
        return;
    }
    if (disk.heldSeconds > 0) {
        if (m_diskTold != DiskTold::Nothing) return;
        m_diskTold = DiskTold::Full;
        m_status.setMessage(DiskText::full());
        m_announcer.post(DiskText::fullTitle(), DiskText::full());
        return;
    }
    if (m_diskTold == DiskTold::Full) {
        m_diskTold = DiskTold::Nothing;
        m_status.setMessage(DiskText::spaceAgain());
    }
}

// Frees the session for the next recording at once and leaves the slow part to finish(). Calling
// it with no recording does nothing.
void RecordingSession::stopRecording() {
    if (!m_recorder) return;
    m_ticker.reset();
    // Keeps the recorder alive once m_recorder is cleared on the next line.
    std::shared_ptr<Recorder> recorder = m_recorder;
    assign(m_recorder, nullptr);
    m_recordingKey.reset();
    assign(m_endingAt, std::nullopt);
    m_meter.stop();
    Presenter::shared().hideCard();
    // Built before m_meetingName is cleared below, and from the start time, not the time of the
    // stop.
    const QString name = recordingName(m_meetingName, recorder->startedAt());
    // finish() warns about missing computer sound only when this is true.
    const bool computer = m_choices().computer;
    m_status.setBusy(tx("正在整理录音…", "Preparing the recording…"));
    finish(std::move(recorder), name, computer);
    assign(m_meetingName, std::nullopt);
    assign(m_computer, CaptureTarget::none());
}

// Halts the capture, waits until all held audio is on the disk, mixes it and queues the file. It
// works on its own recorder and never on m_recorder, which may already belong to a new recording.
QCoro::Task<> RecordingSession::finish(std::shared_ptr<Recorder> recorder, QString name,
                                       bool computer) {
    // A counter, not a flag, because a second recording can end while the first is still being
    // finished.
    ++m_finishing;
    QPointer<RecordingSession> self(this);
    // Copied now because the recorder is released before the pending record is made.
    const QDateTime startedAt = recorder->startedAt();
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
    // twice when they own captures.
    QFuture<bool> halting = QtConcurrent::run([recorder] {
        recorder->halt();
        return recorder->writeHeld();
    });
    bool written = co_await halting;
    if (!self) co_return;
    if (!written) {
        // The disk is still full: what it refused stays in memory (at most the 10 minutes
        // promised while recording), and the recording is finished once it is written. A quit
        // meanwhile keeps what reached the disk for recovery.
        const QString text = DiskText::stillFull(recorder->disk().heldSeconds);
        m_status.setMessage(text);
        m_announcer.post(DiskText::fullTitle(), text);
        // Silences tellRoom() until the held audio is written.
        ++m_waitingForRoom;
        // Tries again every two seconds of the installed clock, without a limit on attempts. The
        // session may be destroyed during either wait, so both are followed by a check.
        while (!written) {
            auto pause = Clock::shared().sleep(std::chrono::seconds(2));
            co_await std::move(pause);
            if (!self) co_return;
            QFuture<bool> retry = QtConcurrent::run([recorder] { return recorder->writeHeld(); });
            written = co_await retry;
            if (!self) co_return;
        }
        --m_waitingForRoom;
        m_status.setMessage(DiskText::spaceAgain());
    }
    QFuture<Finished> work = QtConcurrent::run(finishOffMainThread, recorder);
    // The worker has its own reference; nothing below needs the recorder, as its last disk figures
    // come back in done.
    recorder.reset();
    const Finished done = co_await work;
    if (!self) co_return;
    --m_finishing;
    // Audio a full disk cost is told first, with what was kept.
    const std::optional<QString> lost =
        done.disk.lostSeconds > 0
            ? std::optional(DiskText::lost(done.disk.writtenSeconds,
                                           done.disk.writtenSeconds + done.disk.lostSeconds))
            : std::nullopt;
    if (done.error) {
        m_status.setBusy(std::nullopt);
        const QString text = done.kept ? keptMessage(*done.error) : *done.error;
        // Loss and error go into one message, as a second one would replace the first.
        m_status.setMessage(lost ? *lost + u' ' + text : text);
        // The folder is recovered by the next pass, which comes by itself.
        if (done.kept) m_queue.retryLater();
        emit finished();
        co_return;
    }
    // The empty string is the upload key, which PendingList::store() fills with the stored key of
    // the same file or a new one.
    m_queue.add(Pending{done.file, name, startedAt, done.stereo, QString(), done.mode});
    if (computer && !done.systemHeard)
        m_status.setMessage(
            tx("这次没录到电脑里的声音。如果别人说的话没录上，看看会议软件有没有静音。",
               "No sound from the computer was captured. If other people's voices are missing, "
               "check that the meeting app isn't muted."));
    // Set last so that it wins over the hint about computer sound.
    if (lost) m_status.setMessage(lost);
    emit finished();
    // Listeners have heard finished() by now and don't wait for the uploads. Nothing after this
    // wait touches the session, so no check follows.
    auto pass = m_queue.retry();
    co_await std::move(pass);
}

// Ends the recording without mixing or queuing it. Clearing m_recorder also tells a start() still
// waiting for its worker to give up.
void RecordingSession::discardRecording() {
    m_ticker.reset();
    if (m_recorder) m_recorder->discard();
    assign(m_recorder, nullptr);
    m_recordingKey.reset();
    assign(m_meetingName, std::nullopt);
    assign(m_computer, CaptureTarget::none());
    assign(m_endingAt, std::nullopt);
    m_meter.stop();
    Presenter::shared().hideCard();
}
