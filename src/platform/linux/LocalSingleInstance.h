#pragma once

#include "platform/SingleInstance.h"

// The instance's lock is an flock(2) on "<socket>.lock"; the channel is a local socket
// (QLocalServer, owner-only) in a folder only the user can enter. Both ends check the other's
// uid with SO_PEERCRED before a byte is read or written.
class LocalSingleInstance final : public SingleInstance {
  public:
    // $XDG_RUNTIME_DIR/tavelko-UID.sock when that folder is the user's own with mode 0700,
    // otherwise the same name in a folder of the user's (<temp>/tavelko-UID, created 0700 and
    // checked, else the application's cache folder). Empty when no such folder can be had.
    QString defaultAddress() const override;
    std::unique_ptr<InstanceLock> tryLock(const QString& address) override;
    // A file at address is replaced only when it is the user's own socket and connecting to it
    // is refused (an instance that died).
    std::unique_ptr<InstanceListener> listen(const QString& address, QString* error) override;
    Exchange exchange(const QString& address, const QByteArray& message, int timeoutMs) override;
};
