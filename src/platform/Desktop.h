#pragma once

#include <QString>
#include <QUrl>
#include <functional>

// Small desktop services. Main thread.
namespace Desktop {
// Opens a web page in the default browser.
void openUrl(const QUrl& url);
// Tests divert openUrl here; an empty function restores the desktop's.
void setUrlOpener(std::function<void(const QUrl&)> opener);
// The computer's name as the user set it: the pretty host name, else the host name; empty
// when neither is known.
QString computerName();
} // namespace Desktop
