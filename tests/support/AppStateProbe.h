#pragma once

#include "app/AppState.h"

// Sets what only the application's own flow sets, for tests that start from a given state.
struct AppStateProbe {
    static void setToken(AppState& s, std::optional<QString> token) {
        s.m_account.setToken(std::move(token));
    }
    static void setEmail(AppState& s, QString email) { s.m_account.setEmail(std::move(email)); }
    static void setUploads(AppState& s, QList<Upload> uploads) {
        s.m_queue.setUploads(std::move(uploads));
    }
    static MicWatcher& watcher(AppState& s) { return s.m_watcher; }
};
