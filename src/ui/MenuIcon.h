#pragma once

#include "platform/TrayItem.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <memory>
#include <optional>

class AppState;
class Panel;
class QAction;
class QMenu;
class QSystemTrayIcon;

// The tray icon: our own StatusNotifierItem (TrayItem) where the desktop has a tray host, so a
// click reports where it happened; Qt's tray icon (an XEmbed tray) where none answers. Idle:
// the mark as the symbolic icon "tavelko-symbolic", recoloured by the host, or drawn in the
// symbolic grey when the theme lacks it. Recording: the red mark, the elapsed time in the
// tooltip. Activating it drops the panel down; its menu (which some hosts open on any click)
// opens the panel, starts or stops a recording, and quits. Main thread.
class MenuIcon final : public QObject {
    Q_OBJECT
  public:
    MenuIcon(AppState& state, Panel& panel, QObject* parent = nullptr);
    MenuIcon(AppState& state, Panel& panel, std::unique_ptr<TrayItem> item,
             QObject* parent = nullptr);
    ~MenuIcon() override;

    QMenu& menu() { return *m_menu; }
    TrayItem& trayItem() { return *m_item; }
    // Qt's tray icon while no tray host takes our item; null otherwise.
    QSystemTrayIcon* fallbackIcon() { return m_fallback.get(); }
    // Opens the panel (under at, when known), or closes it when it is open.
    void togglePanel(std::optional<QPoint> at = std::nullopt);
    void refresh();

    // The theme's name for the idle icon, empty when the icon theme lacks it.
    static QString idleIconName();
    static QIcon idleIcon();
    static QIcon recordingIcon();
    // The colour the idle mark is drawn in without a theme icon: the symbolic grey that reads
    // on light and dark bars.
    static QColor symbolicGrey() { return QColor(0xbe, 0xbe, 0xbe); }

  protected:
    // The panel's showing and hiding: the tooltip goes while the panel is open.
    bool eventFilter(QObject* watched, QEvent* event) override;

  signals:
    // The user clicked the icon, or chose "Open panel" while the panel was closed. at: the
    // point on the screen where the tray host says the click was, when it says.
    void activated(std::optional<QPoint> at);

  private:
    void hostChanged(TrayItem::Host host);
    void publishMenu();

    AppState& m_state;
    Panel& m_panel;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<TrayItem> m_item;
    std::unique_ptr<QSystemTrayIcon> m_fallback;
    QAction* m_record = nullptr;
    // Which icon the item shows: idle, idle for a light bar, recording; -1 before the first.
    int m_shownIcon = -1;
    QString m_toolTip;
    QElapsedTimer m_lastActivation;
};
