#include "detect/MicWatcher.h"

void MicWatcher::start() {}
void MicWatcher::stop() { timer.reset(); }
QList<MicWatcher::MicApp> MicWatcher::appsUsingMic() { return {}; }
std::optional<MicWatcher::MeetingApp> MicWatcher::meetingApp(const QString&) { return std::nullopt; }
QString MicWatcher::displayName(const QString& key) { return key; }
