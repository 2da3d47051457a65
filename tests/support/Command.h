#pragma once

#include <QProcess>
#include <QStringList>

// What command (a program and its arguments) prints on its standard output, trimmed; empty
// when it cannot start or takes longer than 10 s. For tests that ask X tools or the sound
// server (pactl).
inline QString commandOutput(const QStringList& command) {
    QProcess p;
    p.start(command.first(), command.mid(1));
    if (!p.waitForFinished(10000)) return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
