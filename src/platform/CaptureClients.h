#pragma once

#include "common/Installed.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

// What meeting detection needs of the platform: the client processes of the sound server that
// record audio, each with its application id, and a lookup of the user's running applications
// by id or process.
//
// Threading: one caller thread at a time (the main thread in the application). Every call
// returns within a bounded time, even when the sound server hangs; nothing calls back. Every
// failure degrades to an empty or absent result.
class CaptureClients : public InstalledService<CaptureClients> {
  public:
    // One client process that has at least one capture stream.
    struct Process {
        // -1 when the sound server does not say.
        qint32 pid = -1;
        // Capturing input right now: a stream of it records a real source (not the monitor of
        // an output) and is not paused.
        bool runningInput = false;
        // The application id (a reverse-DNS id where one is known, else the binary name);
        // empty when nothing is known. Only filled in for processes that run input.
        QString appId;
        // What the server says of the client, from the stream that runs input (so only for
        // processes that run input): application.process.binary, and the portal's
        // application id where the server ran its portal check. Empty when unknown.
        QString binary = {};
        QString portalAppId = {};
    };

    virtual ~CaptureClients() = default;

    // In the sound server's order; empty when the server cannot be asked.
    virtual QList<Process> processes() = 0;
    virtual qint32 ownPid() = 0;
    // This program's own application id; empty when unknown.
    virtual QString ownAppId() = 0;
    // Whether at least one running process of the user has exactly this application id.
    virtual bool hasRunningApp(const QString& appId) = 0;
    // The user-visible name of the first running application with exactly this id, if there
    // is one and it has a name.
    virtual std::optional<QString> appName(const QString& appId) = 0;
    // The user-visible name of the running application of this process, if any.
    virtual std::optional<QString> appNameOfPid(qint32 pid) = 0;

    static std::unique_ptr<CaptureClients> createDefault();
};
