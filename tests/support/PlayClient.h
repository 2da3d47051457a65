#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

// A playback client of its own process (tests/tools/playclient.cpp), ended with the object: a
// meeting app, a music player or a browser for the capture tests, going on while the test
// process itself stalls.
class PlayClient final {
  public:
    explicit PlayClient(const QStringList& args) {
        m_process.setProgram(QStringLiteral(TAVELKO_BIN_DIR "/../tests/tavelko-playclient"));
        m_process.setArguments(args);
        m_process.start();
        m_ready = m_process.waitForReadyRead(5000) &&
                  m_process.readLine().trimmed() == QByteArrayLiteral("ready");
    }
    ~PlayClient() { end(); }
    PlayClient(const PlayClient&) = delete;
    PlayClient& operator=(const PlayClient&) = delete;

    bool ready() const { return m_ready; }
    // The next line the client prints, trimmed; empty when none comes in time.
    QByteArray readLine(int timeoutMs = 5000) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(timeoutMs)) return {};
        return m_process.readLine().trimmed();
    }
    qint32 pid() const { return qint32(m_process.processId()); }
    void end() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) m_process.kill();
        m_process.waitForFinished(1000);
    }

  private:
    QProcess m_process;
    bool m_ready = false;
};
