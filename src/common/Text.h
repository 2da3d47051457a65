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
