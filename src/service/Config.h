#pragma once

#include <QProcessEnvironment>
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
// $XDG_DATA_HOME/Tavelko, created on every read.
QString supportDir();
// supportDir/待上传, created on every read.
QString pendingDir();
// The per-user disk-backed temporary folder ($XDG_CACHE_HOME/Tavelko/tmp, mode 0700), created
// on every read: scratch recordings and upload forms can be gigabytes, too much for a RAM /tmp.
QString tempDir();
// The running build number, set at configure time.
qint64 build();
// Optional sign, then decimal digits only; anything else, or an overflow, gives 0.
qint64 parseBuild(const QString& text);

// Whether the first preferred language (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG) is Chinese.
bool chineseFromEnvironment(const QProcessEnvironment& env);
// Tests pin the language; nullopt returns to the environment's choice.
void setChineseOverride(std::optional<bool> chinese);

} // namespace Config
