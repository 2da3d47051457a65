/*
 * Moves every access to the secret store onto a single pool thread and hands the outcome back
 * through a coroutine. get(), set() and remove() queue their job before they first suspend, so
 * call order becomes execution order.
 */
#include "service/Keychain.h"

#include "platform/SecretStore.h"

#include <QCoroFuture>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent>

namespace {
// One thread, so operations run one at a time in call order.
QThreadPool& worker() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool; // never destroyed: a hung lookup may outlive main()
        p->setMaxThreadCount(1);
        // With no expiry, the idle thread stays for the next operation.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

std::optional<QString> readToken() {
    const auto bytes = SecretStore::shared().read();
    if (!bytes) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}
} // namespace

QCoro::Task<std::optional<QString>> Keychain::get() {
    QFuture<std::optional<QString>> work = QtConcurrent::run(&worker(), readToken);
    co_return co_await work;
}

QCoro::Task<> Keychain::set(QString token) {
    // Clear and write form one job, so no other queued operation can run between them. The job
    // owns the encoded bytes and needs nothing from the coroutine's frame.
    QFuture<void> work = QtConcurrent::run(&worker(), [bytes = token.toUtf8()] {
        SecretStore::shared().clear();
        SecretStore::shared().write(bytes);
    });
    co_await work;
}

QCoro::Task<> Keychain::remove() {
    QFuture<void> work = QtConcurrent::run(&worker(), [] { SecretStore::shared().clear(); });
    co_await work;
}
