#pragma once

#include "app/AppState.h"

// Puts the application state into a given state without running the flows that normally get
// it there: the pictures of the snapshot mode, the view tests and the benchmarks use it.
// Nothing else may: the application's own flows are the only writers in a running app.
// Main thread.
struct AppStateStage {
    static void setToken(AppState& s, std::optional<QString> token) {
        s.m_account.setToken(std::move(token));
    }
    static void setEmail(AppState& s, QString email) { s.m_account.setEmail(std::move(email)); }
    static void setUploads(AppState& s, QList<Upload> uploads) {
        s.m_queue.setUploads(std::move(uploads));
    }
    static void setBusy(AppState& s, std::optional<QString> busy) {
        s.m_status.setBusy(std::move(busy));
    }
    static void setRecorder(AppState& s, std::shared_ptr<Recorder> recorder) {
        s.m_session.assign(s.m_session.m_recorder, std::move(recorder));
    }
    static void setMeetingName(AppState& s, std::optional<QString> name) {
        s.m_session.assign(s.m_session.m_meetingName, std::move(name));
    }
    static void setElapsed(AppState& s, double seconds) {
        s.m_session.assign(s.m_session.m_elapsed, seconds);
    }
    static void setDetected(AppState& s, std::optional<AppState::Detected> detected) {
        s.m_session.assign(s.m_session.m_detected, std::move(detected));
    }
    static void setEndingAt(AppState& s, std::optional<QDateTime> at) {
        s.m_session.assign(s.m_session.m_endingAt, std::move(at));
    }
    // What the recording was asked to capture of the computer's sound, and the mode shown in
    // place of the recorder's own (none: the recorder's).
    static void setComputer(AppState& s, CaptureTarget target, std::optional<ComputerMode> mode) {
        s.m_session.m_computer = std::move(target);
        s.m_session.m_stagedMode = mode;
        emit s.m_session.changed();
    }
    static MicWatcher& watcher(AppState& s) { return s.m_watcher; }
};
