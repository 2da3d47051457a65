#pragma once

#include <QObject>
#include <QString>
#include <optional>

// The two lines of status every part of the application may set: what it is busy with, and
// the last message for the user. Main thread.
class Notice final : public QObject {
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
        if (message != m_message) {
            m_message = std::move(message);
            emit changed();
        }
    }

  signals:
    void changed();

  private:
    std::optional<QString> m_busy;
    std::optional<QString> m_message;
};
