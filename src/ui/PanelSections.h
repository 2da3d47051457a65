#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>

class AppState;
class Updater;
class PillButton;
class QAction;
class QMenu;
class Spinner;
class TextBlock;
class Toggle;
class MeterRows;
class QVBoxLayout;

// The parts of the control centre, top to bottom. Each builds its widgets once and, on every
// refresh, reads the application state and the updater again and shows or hides itself. Main
// thread; a section owns nothing but its widgets.
namespace PanelSections {

class Section : public QWidget {
  public:
    // name: the object name the section is found by.
    Section(AppState& state, Updater& updater, const QString& name, QWidget* parent);
    virtual void refresh() = 0;
    // The control this section's state is about, which takes the focus when the one that had
    // it goes away; none for most.
    virtual QWidget* mainAction() const { return nullptr; }

  protected:
    AppState& m_state;
    Updater& m_updater;
};

// The application icon and name, and the account menu while signed in.
class Header final : public Section {
  public:
    Header(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;

  private:
    PillButton* m_account = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_accountItem = nullptr;
};

// An offered update (its version and notes, and the button that installs it) or the updater's
// failure, on a tinted band.
class UpdateBanner final : public Section {
  public:
    UpdateBanner(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TextBlock* m_title = nullptr;
    TextBlock* m_notes = nullptr;
    TextBlock* m_error = nullptr;
    Spinner* m_spinner = nullptr;
    PillButton* m_button = nullptr;
};

// Signed out: the pitch, the sign-in button and the recordings waiting for a sign-in.
class SignIn final : public Section {
  public:
    SignIn(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;
    QWidget* mainAction() const override;

  private:
    PillButton* m_button = nullptr;
    TextBlock* m_linkingHint = nullptr;
    TextBlock* m_pending = nullptr;
};

// A recording: its name and time, the levels, the countdown once the meeting seems over, and
// stop and discard. The countdown line is redrawn every second while the panel shows.
class Recording final : public Section {
  public:
    Recording(AppState& state, Updater& updater, std::function<void()> discard, QWidget* parent);
    void refresh() override;
    QWidget* mainAction() const override;
    // The countdown line's text at the clock's time.
    void tickCountdown();

  protected:
    void hideEvent(QHideEvent*) override;

  private:
    QWidget* buildCountdown();
    QLayout* buildButtons(std::function<void()> discard);

    QTimer m_countdown;
    TextBlock* m_title = nullptr;
    TextBlock* m_elapsed = nullptr;
    QWidget* m_countdownLine = nullptr;
    TextBlock* m_countdownText = nullptr;
    MeterRows* m_meters = nullptr;
    PillButton* m_stop = nullptr;
};

// Preparing or finishing a recording: a spinner and what is going on.
class Busy final : public Section {
  public:
    Busy(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;

  private:
    TextBlock* m_text = nullptr;
};

// Signed in and not recording: the offer for a detected meeting or the start button, and the
// recordings not uploaded yet.
class Idle final : public Section {
  public:
    Idle(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;
    QWidget* mainAction() const override;

  private:
    QWidget* buildOffer();
    QWidget* buildPending();

    QWidget* m_offer = nullptr;
    TextBlock* m_offerText = nullptr;
    PillButton* m_offerRecord = nullptr;
    PillButton* m_start = nullptr;
    QWidget* m_pendingLine = nullptr;
    TextBlock* m_pendingText = nullptr;
};

// The application's message, until dismissed.
class Notice final : public Section {
  public:
    Notice(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;

  private:
    TextBlock* m_text = nullptr;
};

// Signed in: the switches and the setup check, under a divider.
class Settings final : public Section {
  public:
    Settings(AppState& state, Updater& updater, std::function<void()> openCheck, QWidget* parent);
    void refresh() override;

  private:
    Toggle* toggleRow(QVBoxLayout* into, const QString& title, const QString& hint);

    Toggle* m_watch = nullptr;
    Toggle* m_system = nullptr;
    Toggle* m_appOnly = nullptr;
    Toggle* m_login = nullptr;
    PillButton* m_check = nullptr;
};

// The three newest uploads, under a divider; each row opens its page.
class Recent final : public Section {
  public:
    Recent(AppState& state, Updater& updater, QWidget* parent);
    void refresh() override;

  private:
    QList<class RecentRow*> m_rows;
};

// Open Tavelko and Quit.
class Footer final : public Section {
  public:
    Footer(AppState& state, Updater& updater, std::function<void()> quit, QWidget* parent);
    void refresh() override {}
};

} // namespace PanelSections
