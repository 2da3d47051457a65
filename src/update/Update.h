#pragma once

#include <QString>
#include <QUrl>

// A newer published build of the application, as the update manifest describes it.
struct Update {
    qint64 build = 0;
    QString version; // shown, never compared
    QUrl url;        // absolute address of the release archive
    QString notes;   // in the user's language; may be empty
    QUrl package;    // absolute address of the same release as a .deb; may be empty

    friend bool operator==(const Update&, const Update&) = default;
};
