#pragma once

#include <QString>
#include <QUrl>

// A newer published build.
struct Update {
    qint64 build = 0;
    QString version;
    QUrl url;
    QString notes;
    bool operator==(const Update&) const = default;
};
