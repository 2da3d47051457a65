#pragma once

#include "update/Update.h"

#include <QByteArray>
#include <QUrl>
#include <optional>
#include <variant>

// Reading the update manifest ("/download/linux.json"). Pure functions; any thread.
namespace UpdateManifest {

// The manifest's path on the service.
inline constexpr const char* path = "/download/linux.json";

// What a finished check does to Updater::available.
struct Unchanged {};    // the check failed: keep what the last successful check found
struct NothingNewer {}; // the published build is not greater than the running one
using CheckResult = std::variant<Unchanged, NothingNewer, Update>;

// The release a manifest body describes: "build" an integral JSON number, "version" and "url"
// texts, "url" resolved against server and absolute with an http or https scheme, the notes
// under "notes_zh" (chinese) or "notes_en", else "notes", else empty. Nothing when any rule
// fails. An optional "deb" (the same release as a package) follows url's rules; one that does
// not is left out without failing the release.
std::optional<Update> parse(const QByteArray& body, const QUrl& server, bool chinese);

// Notes cut to what a panel shows: at most maxLines lines and maxChars characters, ending in
// "…" when anything was cut. Walks only the part it keeps, so megabytes of notes cost as
// little as a few lines.
inline constexpr int previewChars = 400;
inline constexpr int previewLines = 8;
QString elideNotes(const QString& notes, int maxChars = previewChars, int maxLines = previewLines);

// The outcome of a reply: status must be exactly 200 and the body a valid manifest; only a
// build greater than runningBuild is offered.
CheckResult evaluate(int status, const QByteArray& body, const QUrl& server, bool chinese,
                     qint64 runningBuild);

} // namespace UpdateManifest
