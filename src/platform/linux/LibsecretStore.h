#pragma once

#include "platform/SecretStore.h"

#include <QString>
#include <chrono>

// A password item in the default collection of the freedesktop Secret Service, found on its
// "service" and "account" attributes alone, so an item stored with them by another tool
// (secret-tool) is the same item. Each call runs on a worker thread and is cancelled after
// the timeout, so a hung or prompting service cannot freeze the application.
class LibsecretStore final : public SecretStore {
  public:
    explicit LibsecretStore(QString service = QStringLiteral("app.tavelko.mac"),
                            QString account = QStringLiteral("device-token"),
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    std::optional<QByteArray> read() override;
    void write(const QByteArray& secret) override;
    void clear() override;

  private:
    QString m_service;
    QString m_account;
    std::chrono::milliseconds m_timeout;
};
