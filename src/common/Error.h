#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <utility>

// A failure whose message is the text shown to the user, unchanged. Platform failures (file,
// transport) are thrown as plain UserError with the platform's own description.
class UserError : public std::exception {
public:
    explicit UserError(QString message)
        : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The user-facing error of capture, mixing and update installation.
class RecorderError final : public UserError {
public:
    using UserError::UserError;
};

// The text to show for any exception that reaches a caller.
inline QString errorText(const std::exception& e) {
    if (auto* user = dynamic_cast<const UserError*>(&e))
        return user->message();
    return QString::fromUtf8(e.what());
}
