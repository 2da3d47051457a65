#include "diag/Modes.h"

#include "common/Clock.h"
#include "update/Updater.h"

#include <cstdio>

// Checks for a newer build and installs it. A successful installation never returns here: the
// updater's relaunch quits the application and the script starts the new version.
QCoro::Task<int> Diag::selfTestUpdate(QStringList args) {
    Q_UNUSED(args);
    Updater& updater = Updater::shared();
    auto checking = updater.check();
    co_await std::move(checking);
    if (!updater.available()) {
        std::printf("no update\n");
        std::fflush(stdout);
        co_return 1;
    }
    updater.install();
    while (updater.installing()) {
        auto waiting = Clock::shared().sleep(std::chrono::milliseconds(200));
        co_await std::move(waiting);
    }
    const QByteArray error = updater.error().value_or(QStringLiteral("?")).toUtf8();
    std::printf("update failed: %s\n", error.constData());
    std::fflush(stdout);
    co_return 2;
}
