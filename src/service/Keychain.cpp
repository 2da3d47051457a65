#include "service/Keychain.h"

#include "platform/SecretStore.h"

#include <QStringDecoder>

std::optional<QString> Keychain::get() {
    const auto bytes = SecretStore::shared().read();
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void Keychain::set(const QString& token) {
    remove();
    SecretStore::shared().write(token.toUtf8());
}

void Keychain::remove() { SecretStore::shared().clear(); }
