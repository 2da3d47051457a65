/*
 * Answers the capture-client questions from public fields that a test fills by hand, with no sound
 * server or /proc behind them. processes() and hasRunningApp() read the same list, so one add()
 * makes a process both capturing and running, and appName() gives a name only to an application
 * that hasRunningApp() accepts.
 */
#pragma once

#include "platform/CaptureClients.h"
#include "support/InstalledFake.h"

#include <QHash>
#include <QSet>

// A sound server and process table the test sets by hand. The listed processes count as
// running applications with their ids, as the user's own processes do.
class FakeCaptureClients final : public CaptureClients {
  public:
    QList<Process> list;
    // While set, processes() returns an empty list and the listed processes no longer count as
    // running; ids in running still do.
    bool failing = false;
    qint32 own = 1;
    QString ownId;
    QSet<QString> running;
    QHash<QString, QString> names;
    QHash<qint32, QString> pidNames;
    // Counts each call of processes(), failing ones too.
    int listings = 0;

    QList<Process> processes() override {
        ++listings;
        return failing ? QList<Process>{} : list;
    }
    qint32 ownPid() override { return own; }
    QString ownAppId() override { return ownId; }
    bool hasRunningApp(const QString& appId) override {
        if (running.contains(appId)) return true;
        for (const Process& p : std::as_const(list)) {
            if (!failing && p.appId == appId) return true;
        }
        return false;
    }
    std::optional<QString> appName(const QString& appId) override {
        if (!hasRunningApp(appId) || !names.contains(appId)) return std::nullopt;
        return names.value(appId);
    }
    std::optional<QString> appNameOfPid(qint32 pid) override {
        return pidNames.contains(pid) ? std::optional(pidNames.value(pid)) : std::nullopt;
    }

    void add(const QString& appId, qint32 pid, bool runningInput = true, QString binary = {},
             QString portalAppId = {}) {
        list.append(Process{pid, runningInput, appId, std::move(binary), std::move(portalAppId)});
    }
};

using CaptureClientsScope = InstalledFake<CaptureClients, FakeCaptureClients>;
