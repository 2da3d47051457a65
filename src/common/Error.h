#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

// How each layer reports failure:
// - Operations whose failure the user sees throw a UserError carrying the text to show, in
//   the user's language: RecorderError (capture, mixing), UpdateError (update installation),
//   APIError (the service, with its status), AudioCapture::Error (the sound server), or a
//   plain UserError with the platform's own description (files, transport).
// - Work done on another thread returns an Outcome: its value, or the text of what it threw.
// - Autostart returns an optional text: the failure to show, none on success.
// - Defaults and SecretStore never fail towards their callers: an unreadable store reads as
//   empty and a failed write is dropped, as the user-facing flows expect.
// - Callers on the main thread show errorText(e) in AppState's message; nothing is lost
//   silently except what the last rule names.
//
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

// The user-facing error of capture and mixing.
class RecorderError final : public UserError {
  public:
    using UserError::UserError;
};

// The user-facing error of checking, unpacking and installing an update.
class UpdateError final : public UserError {
  public:
    using UserError::UserError;
};

// The text to show for any exception that reaches a caller.
inline QString errorText(const std::exception& e) {
    if (auto* user = dynamic_cast<const UserError*>(&e)) return user->message();
    return QString::fromUtf8(e.what());
}

// What work on another thread produced: its value, or the text of the error it threw.
template <typename T> struct Outcome {
    std::optional<T> value;
    QString error; // set when value is empty

    // Runs work, catching what it throws.
    template <typename Work> static Outcome of(Work&& work) {
        try {
            return {std::optional<T>(work()), {}};
        } catch (const std::exception& e) {
            return {std::nullopt, errorText(e)};
        }
    }
};
