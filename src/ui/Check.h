#pragma once

#include "audio/Meter.h"

#include <QCoroTask>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class MeterRows;
class PillButton;
class SymbolView;
class TextBlock;
class QLabel;
class QStackedLayout;
class Recorder;

namespace OnboardingSteps {

// The setup test: a five-second recording that tells whether the microphone and the
// computer's own audio can be heard, with three sounds for the system capture to hear. The
// recording is always thrown away. Main thread; owns its meter and, during a run, its recorder.
class Check final : public QWidget {
    Q_OBJECT
  public:
    enum class Phase { ready, running, result };

    static constexpr int steps = 5; // of one second each
    static constexpr float micThreshold = 0.3f;
    static constexpr float systemThreshold = 0.1f;

    explicit Check(std::function<void()> next, QWidget* parent = nullptr);
    ~Check() override;

    // One test run; never fails. Waits suspend on the shared clock without blocking.
    QCoro::Task<> run();
    // "Start" and "Test again": a new run, unless one is in progress (two recorders at once
    // would capture twice), in which case the press is ignored.
    void start();
    bool inProgress() const { return m_inProgress; }

    Phase phase() const { return m_phase; }
    int left() const { return m_left; }
    Meter& meter() { return m_meter; }
    const std::optional<bool>& micOK() const { return m_micOK; }
    const QString& micNote() const { return m_micNote; }
    const std::optional<bool>& sysOK() const { return m_sysOK; }
    const QString& sysNote() const { return m_sysNote; }

    // The verdict texts for the peaks a run measured (and the capture's own failure).
    struct Verdict {
        bool micOK = false;
        QString micNote;
        bool sysOK = false;
        QString sysNote;
    };
    static Verdict verdict(float micPeak, float systemPeak, const std::optional<QString>& sysErr);

  signals:
    void changed();

  private:
    QWidget* buildReady();
    QWidget* buildRunning();
    QWidget* buildResult();
    QWidget* verdictRow(QWidget* parent, const QString& title, bool mic);
    void refresh();

    std::function<void()> m_next;
    Phase m_phase = Phase::ready;
    int m_left = steps;
    Meter m_meter;
    std::optional<bool> m_micOK;
    QString m_micNote;
    std::optional<bool> m_sysOK;
    QString m_sysNote;
    bool m_inProgress = false;
    std::shared_ptr<Recorder> m_recorder; // while a run records

    QStackedLayout* m_pages = nullptr;
    QWidget* m_ready = nullptr;
    QWidget* m_running = nullptr;
    QWidget* m_result = nullptr;
    QLabel* m_countdown = nullptr;
    MeterRows* m_meterRows = nullptr;
    struct Row {
        SymbolView* symbol = nullptr;
        TextBlock* note = nullptr;
        PillButton* settings = nullptr;
    };
    Row m_micRow, m_sysRow;
    PillButton* m_resultPrimary = nullptr;
    PillButton* m_resultLink = nullptr;
};

} // namespace OnboardingSteps
