#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <utility>

// The two lines of status every part of the application may set: what it is busy with, and
// the last message for the user. Main thread.
class StatusLines final : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    const std::optional<QString>& busy() const { return m_busy; }
    const std::optional<QString>& message() const { return m_message; }
    void setBusy(std::optional<QString> busy) {
        if (busy != m_busy) {
            m_busy = std::move(busy);
            emit changed();
        }
    }
    void setMessage(std::optional<QString> message) {
        m_subject.clear();
        if (message != m_message) {
            m_message = std::move(message);
            emit changed();
        }
    }
    // A message about subject (a pending record, say) that comes back on every retry: once the
    // user dismissed it, the same message about the same subject stays away until
    // forgetDismissed(); a different message, or another subject, shows.
    void offer(const QString& subject, const QString& message) {
        if (m_dismissed && m_dismissed->first == subject && m_dismissed->second == message) return;
        setMessage(message);
        m_subject = subject;
    }
    // The user closed the message.
    void dismiss() {
        if (m_message && !m_subject.isEmpty()) m_dismissed.emplace(m_subject, *m_message);
        setMessage(std::nullopt);
    }
    void forgetDismissed() { m_dismissed.reset(); }

  signals:
    void changed();

  private:
    std::optional<QString> m_busy;
    std::optional<QString> m_message;
    QString m_subject; // what offer() said the message is about; empty for setMessage()
    std::optional<std::pair<QString, QString>> m_dismissed; // subject, message
};
