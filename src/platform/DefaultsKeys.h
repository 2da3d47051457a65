#pragma once

#include <QString>

// Every key kept in the user-defaults store, named once.
namespace Keys {
inline const QString watchMeetings = QStringLiteral("watchMeetings");
inline const QString systemAudio = QStringLiteral("systemAudio");
inline const QString meetingAppOnly = QStringLiteral("meetingAppOnly");
inline const QString email = QStringLiteral("email");
inline const QString onboarded = QStringLiteral("onboarded");
inline const QString pending = QStringLiteral("pending");
inline const QString uploads = QStringLiteral("uploads");
inline const QString server = QStringLiteral("server");
} // namespace Keys
