#include "detect/MicWatcher.h"
#include "diag/Modes.h"

#include <cstdio>

// Prints how the meeting watcher would treat each key: the given ones, or those of the
// processes capturing audio input now. One line per key: key, verdict, display name, separated
// by tabs. The verdicts are always in Chinese.
int Diag::micApps(const QStringList& args) {
    QStringList keys = args;
    if (keys.isEmpty()) {
        for (const MicWatcher::MicApp& app : MicWatcher::appsUsingMic())
            keys << app.key;
    }
    QByteArray out;
    for (const QString& key : std::as_const(keys)) {
        const auto app = MicWatcher::meetingApp(key);
        const char* verdict = !app ? "不提醒" : app->slow ? "提醒(等20秒)" : "提醒(等4秒)";
        out += key.toUtf8() + '\t' + verdict + '\t' + MicWatcher::displayName(key).toUtf8() + '\n';
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
    return 0;
}
