#pragma once

// What the desktop tests run in their session: the application's state over fakes, with its
// real panel and tray icon.
#include "app/AppState.h"
#include "app/AppStateStage.h"
#include "support/AppRig.h"
#include "ui/MenuIcon.h"
#include "ui/Panel.h"
#include "update/Updater.h"

// The application's state, panel and icon, signed in.
struct App {
    AppRig rig;
    AppState& state = *rig.state;
    Updater updater;
    Panel panel{state, updater};
    MenuIcon icon{state, panel};
    App() { AppStateStage::setToken(state, QStringLiteral("token")); }
};
