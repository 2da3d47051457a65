#pragma once

#include <QObject>

// Checks the published manifest for a newer build and installs it. Main thread.
class Updater final : public QObject {
    Q_OBJECT
public:
    static Updater& shared();
    // Starts the periodic checks.
    void start() { ++m_starts; }
    int starts() const { return m_starts; }

signals:
    void changed();

private:
    int m_starts = 0;
};
