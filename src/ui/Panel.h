#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QWidget>
#include <functional>

class AppState;
class Updater;
namespace PanelSections {
class Section;
}

// Stops a running recording and ends the application 3.0 s later (on the shared clock), or at
// once when nothing records. terminate ends the application.
QCoro::Task<> quitSequence(AppState& state, std::function<void()> terminate);

// The control centre: a column 320 wide of sections (PanelSections) showing the application
// state and the updater, redrawn on every change of either; each control calls one of their
// operations. It owns nothing but its widgets. Main thread.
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

    // Shows the panel as a drop-down under anchor (where the tray host says its icon was
    // clicked), else at the top right of the work area; never by the pointer, which X clients
    // of a Wayland compositor see only while it is over one of their windows. Frameless and
    // placed where it asks (an X window no window manager moves; where such a window cannot
    // take the keyboard, a managed one the window manager is asked to put there), it closes on
    // Escape and when it loses the focus: a click elsewhere, on an X or a Wayland window alike,
    // which a pointer grab would not see.
    void popup(const QRect& anchor);
    bool isDropDown() const { return m_dropDown; }
    // Where a panel of this size goes for an anchor (none: invalid), inside area.
    static QPoint placement(const QSize& size, const QRect& anchor, const QRect& area);

    // Reads the state and the updater again and resizes to the content.
    void refresh();
    // Runs the discard confirmation (application-modal) and discards when confirmed.
    void confirmDiscard();
    void quit();
    // Milliseconds since the panel was last hidden; -1 before the first time.
    qint64 msSinceHidden() const { return m_hiddenAt.isValid() ? m_hiddenAt.elapsed() : -1; }

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void changeEvent(QEvent* e) override;
    void moveEvent(QMoveEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

  private:
    void build();
    void fit();
    // The control the current state is about (start, record, stop, sign in); none while busy.
    QWidget* mainAction() const;

    AppState& m_state;
    Updater& m_updater;
    QElapsedTimer m_hiddenAt;
    bool m_dropDown = false;
    // The drop-down is a window the window manager manages (see popup).
    bool m_managed = false;
    QPoint m_placedAt;
    // Where the drop-down was opened: the icon clicked and the work area around it.
    QRect m_anchor;
    QRect m_area;
    // The drop-down has had the focus since it was shown: losing it now closes it.
    bool m_focused = false;
    // Top to bottom; each refreshes itself.
    QList<PanelSections::Section*> m_sections;
    // A refresh hid the focused control; the focus waits on the panel for the next main action.
    bool m_focusDisplaced = false;
};
