#include "platform/Desktop.h"

#include <QDesktopServices>
#include <QFile>
#include <QHostInfo>

namespace {
// PRETTY_HOSTNAME from /etc/machine-info (shell-style KEY=VALUE, value optionally quoted).
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
        QString value = line.mid(16).trimmed();
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        value.replace(QLatin1String("\\\""), QLatin1String("\""));
        return value;
    }
    return {};
}

class LinuxDesktop final : public Desktop {
  public:
    void openUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
    QString computerName() const override {
        const QString pretty = prettyHostName();
        return pretty.isEmpty() ? QHostInfo::localHostName() : pretty;
    }
};
} // namespace

std::unique_ptr<Desktop> Desktop::createPlatformDefault() {
    return std::make_unique<LinuxDesktop>();
}
