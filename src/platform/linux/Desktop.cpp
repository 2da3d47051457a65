#include "platform/Desktop.h"

#include <QDesktopServices>
#include <QFile>
#include <QHostInfo>

namespace {
std::function<void(const QUrl&)>& opener() {
    static std::function<void(const QUrl&)> f;
    return f;
}

// PRETTY_HOSTNAME from /etc/machine-info (shell-style KEY=VALUE, value optionally quoted).
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
            continue;
        QString value = line.mid(16).trimmed();
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("\\\""), QLatin1String("\""));
        return value;
    }
    return {};
}
} // namespace

void Desktop::openUrl(const QUrl& url) {
    if (opener())
        opener()(url);
    else
        QDesktopServices::openUrl(url);
}

void Desktop::setUrlOpener(std::function<void(const QUrl&)> f) { opener() = std::move(f); }

QString Desktop::computerName() {
    const QString pretty = prettyHostName();
    return pretty.isEmpty() ? QHostInfo::localHostName() : pretty;
}
