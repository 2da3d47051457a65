#pragma once

#include "common/Language.h"

#include <QString>

// Every user-facing text is a Chinese/English pair chosen where it is produced.

inline QString tx(const char* zh, const char* en) {
    return QString::fromUtf8(isChinese() ? zh : en);
}
inline QString tx(const QString& zh, const QString& en) {
    return isChinese() ? zh : en;
}

// text cut to at most maxChars characters, ending in "…" when anything was cut; a character
// outside the Basic Multilingual Plane is never split. For texts from outside (a job's title)
// on their way to views, notifications and the settings file.
inline QString cutText(const QString& text, qsizetype maxChars) {
    if (text.size() <= maxChars || maxChars < 1) return text.left(qMax<qsizetype>(maxChars, 0));
    qsizetype end = maxChars - 1;
    if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
    return text.left(end) + QChar(0x2026);
}
