#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <optional>

// A finished recording waiting in the pending folder.
struct Pending {
    QString file; // name inside the pending folder
    QString name;
    QDateTime at;
    std::optional<bool> stereo;
    bool operator==(const Pending&) const = default;
};

// A recently uploaded recording; its id is the service's job id.
struct Upload {
    QString id;
    QString name;
    QDateTime at;
    std::optional<QString> state; // "done" or "error" once the job has finished
    bool operator==(const Upload&) const = default;
};

// Stored lists are JSON arrays; dates are seconds since 2001-01-01 UTC. A missing required
// member or a wrong type makes the whole array unreadable, which decodes as nullopt.
QJsonArray encodePending(const QList<Pending>& list);
std::optional<QList<Pending>> decodePending(const QJsonValue& stored);
QJsonArray encodeUploads(const QList<Upload>& list);
std::optional<QList<Upload>> decodeUploads(const QJsonValue& stored);
