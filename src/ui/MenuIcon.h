#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

class AppState;
class Panel;
class QAction;
class QMenu;

// The tray icon (StatusNotifierItem where the desktop has a host, XEmbed otherwise). Idle: the
// mark as the symbolic icon "tavelko-symbolic", recoloured by the desktop, or drawn in the
// panel's text colour when the theme lacks it. Recording: the red mark, the elapsed time in
// the tooltip. Activating it drops the panel down; its menu (which some hosts open on any
// click) opens the panel, starts or stops a recording, and quits. Main thread.
class MenuIcon final : public QObject {
    Q_OBJECT
  public:
    MenuIcon(AppState& state, Panel& panel, QObject* parent = nullptr);
    ~MenuIcon() override;

    QSystemTrayIcon& trayIcon() { return *m_icon; }
    QMenu& menu() { return *m_menu; }
    // Opens the panel under the icon, or closes it when it is open.
    void togglePanel();
    void refresh();

    static QIcon idleIcon();
    static QIcon recordingIcon();

  private:
    AppState& m_state;
    Panel& m_panel;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QAction* m_record = nullptr;
    int m_shownRecording = -1;
};
