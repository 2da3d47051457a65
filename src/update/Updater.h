#pragma once

#include "update/Update.h"

#include <QObject>
#include <QString>
#include <optional>

// Checks the published manifest for a newer build and installs it. Main thread.
class Updater final : public QObject {
    Q_OBJECT
  public:
    static Updater& shared();
    // Starts the periodic checks.
    void start() { ++m_starts; }
    int starts() const { return m_starts; }

    // Observable state.
    const std::optional<Update>& available() const { return m_available; }
    bool installing() const { return m_installing; }
    const std::optional<QString>& error() const { return m_error; }
    // Downloads and installs the available update.
    void install() { ++m_installs; }
    int installs() const { return m_installs; }

    // Test and snapshot use only: sets the observable state directly and announces it.
    void setStateForTest(std::optional<Update> available, bool installing,
                         std::optional<QString> error) {
        m_available = std::move(available);
        m_installing = installing;
        m_error = std::move(error);
        emit changed();
    }

  signals:
    void changed();

  private:
    int m_starts = 0;
    int m_installs = 0;
    std::optional<Update> m_available;
    bool m_installing = false;
    std::optional<QString> m_error;
};
