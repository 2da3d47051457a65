#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Values the whole application reads, derived on demand; any thread may call these.
namespace Config {

// The built-in service base URL: scheme and host only, no trailing "/".
inline constexpr const char* builtInServer = "https://tavelko.app";

// The "server" override from the defaults store when it parses as a URL, else the built-in one.
QUrl server();
// The web application's page for path: server without leading/trailing "/" + "/#/" + path.
QUrl page(const QString& path);
// The running build number, set at configure time.
qint64 build();
// The running version ("0.1.0"), set at configure time.
QString version();
// Optional sign, then decimal digits only; anything else, or an overflow, gives 0.
qint64 parseBuild(const QString& text);

} // namespace Config
