#pragma once

#include "ui/Widgets.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

class AppState;
class Updater;
class MeterRows;
class QLabel;
class QMenu;

// Stops a running recording and ends the application 3.0 s later (on the shared clock), or at
// once when nothing records. terminate ends the application.
QCoro::Task<> quitSequence(AppState& state, std::function<void()> terminate);

// The control centre: a column 320 wide showing the application state and the updater, redrawn
// on every change of either; each control calls one of their operations. It owns nothing but
// its widgets. Main thread.
class Panel final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int panelWidth = 320;

    Panel(AppState& state, Updater& updater, QWidget* parent = nullptr);
    ~Panel() override;

    // Ends the application (the quit sequence's last step); QCoreApplication::quit by default.
    std::function<void()> terminate;
    // Opens the setup check of the onboarding window.
    std::function<void()> openSetupCheck;

    // Shows the panel as a drop-down under anchor (the tray icon's geometry, when known), else
    // next to the pointer, inside the available area of the screen it lands on.
    void popup(const QRect& anchor);
    // Shows the panel as a small ordinary window (no tray host to drop down from).
    void showAsWindow();
    // Where a panel of this size goes for an anchor or pointer position, inside area.
    static QPoint placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                            const QRect& area);

    // Reads the state and the updater again and resizes to the content.
    void refresh();
    // The countdown line's text at the clock's time (redrawn every second while shown).
    void tickCountdown();
    // Runs the discard confirmation (application-modal) and discards when confirmed.
    void confirmDiscard();
    void quit();
    // Milliseconds since the panel was last hidden; -1 before the first time.
    qint64 msSinceHidden() const { return m_hiddenAt.isValid() ? m_hiddenAt.elapsed() : -1; }

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;

  private:
    void build();
    void fit();
    void toggleRow(QWidget* parent, class QVBoxLayout* into, const QString& title,
                   const QString& hint, Toggle*& toggle);

    AppState& m_state;
    Updater& m_updater;
    QTimer m_countdown;
    QElapsedTimer m_hiddenAt;

    // Header
    PillButton* m_account = nullptr;
    QMenu* m_accountMenu = nullptr;
    QAction* m_accountItem = nullptr;
    // Update banner
    QWidget* m_banner = nullptr;
    TextBlock* m_updateTitle = nullptr;
    TextBlock* m_updateNotes = nullptr;
    TextBlock* m_updateError = nullptr;
    Spinner* m_updateSpinner = nullptr;
    PillButton* m_updateButton = nullptr;
    // Sign-in
    QWidget* m_signIn = nullptr;
    PillButton* m_signInButton = nullptr;
    TextBlock* m_linkingHint = nullptr;
    TextBlock* m_pendingSignedOut = nullptr;
    // Main: recording
    QWidget* m_recording = nullptr;
    TextBlock* m_recordingTitle = nullptr;
    TextBlock* m_elapsed = nullptr;
    MeterRows* m_meter = nullptr;
    QWidget* m_countdownLine = nullptr;
    TextBlock* m_countdownText = nullptr;
    PillButton* m_keep = nullptr;
    PillButton* m_stop = nullptr;
    PillButton* m_discard = nullptr;
    // Main: busy
    QWidget* m_busy = nullptr;
    TextBlock* m_busyText = nullptr;
    // Main: idle
    QWidget* m_idle = nullptr;
    QWidget* m_offer = nullptr;
    TextBlock* m_offerText = nullptr;
    PillButton* m_offerRecord = nullptr;
    PillButton* m_offerSkip = nullptr;
    PillButton* m_start = nullptr;
    QWidget* m_pendingLine = nullptr;
    TextBlock* m_pendingText = nullptr;
    PillButton* m_retry = nullptr;
    // Notice
    QWidget* m_notice = nullptr;
    TextBlock* m_noticeText = nullptr;
    PillButton* m_dismiss = nullptr;
    // Settings
    QWidget* m_settingsDivider = nullptr;
    QWidget* m_settings = nullptr;
    Toggle* m_watch = nullptr;
    Toggle* m_system = nullptr;
    Toggle* m_login = nullptr;
    PillButton* m_check = nullptr;
    // Recent
    QWidget* m_recentDivider = nullptr;
    QWidget* m_recent = nullptr;
    QList<class RecentRow*> m_rows;
    // Footer
    PillButton* m_open = nullptr;
    PillButton* m_quit = nullptr;
};
