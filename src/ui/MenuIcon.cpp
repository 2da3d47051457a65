#include "ui/MenuIcon.h"

#include "app/AppState.h"
#include "common/Text.h"
#include "ui/Brand.h"
#include "ui/Contrast.h"
#include "ui/Panel.h"

#include "platform/WindowHints.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace {
const QString kIdleName = QStringLiteral("tavelko-symbolic");

// For a bar whose host shows a symbolic icon as it is: a dark mark where the grey would stand
// out less than 3:1, black on the mid-light bars where dark grey would not reach it either.
std::optional<QColor> markForBar(const QColor& bar) {
    if (!bar.isValid() || contrastRatio(MenuIcon::symbolicGrey(), bar) >= 3.0) return std::nullopt;
    return relativeLuminance(bar) < 0.3 ? QColor(Qt::black) : QColor(0x2e, 0x34, 0x36);
}

QIcon drawnIcon(const QColor& color) {
    QIcon icon;
    for (int size : {16, 18, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        // The mark alone fills the icon, as in the installed symbolic icon: its 78-unit middle
        // of the 120-unit grid.
        const qreal unit = size / 78.0;
        Mark::draw(p, QRectF(-21 * unit, -21 * unit, 120 * unit, 120 * unit), color, color);
        icon.addPixmap(pixmap);
    }
    return icon;
}
} // namespace

QString MenuIcon::idleIconName() {
    return QIcon::hasThemeIcon(kIdleName) ? kIdleName : QString();
}

QIcon MenuIcon::idleIcon() {
    // The installed symbolic icon lets the desktop pick the colour for its panel.
    if (QIcon::hasThemeIcon(kIdleName)) return QIcon::fromTheme(kIdleName);
    return drawnIcon(symbolicGrey());
}

QIcon MenuIcon::recordingIcon() {
    return drawnIcon(Mark::red());
}

MenuIcon::MenuIcon(AppState& state, Panel& panel, QObject* parent)
    : MenuIcon(state, panel, TrayItem::createDefault(), parent) {}

MenuIcon::MenuIcon(AppState& state, Panel& panel, std::unique_ptr<TrayItem> item, QObject* parent)
    : QObject(parent), m_state(state), m_panel(panel), m_menu(std::make_unique<QMenu>()),
      m_item(std::move(item)) {
    m_menu->addAction(tx("打开面板", "Open panel"), this, [this] {
        if (!m_panel.isVisible()) emit activated(std::nullopt);
    });
    m_record = m_menu->addAction(QString(), this, [this] {
        if (m_state.recorder())
            m_state.stopRecording();
        else
            m_state.startRecording(std::nullopt);
    });
    m_menu->addSeparator();
    m_menu->addAction(tx("退出", "Quit"), this, [this] { m_panel.quit(); });

    // A bar whose colour the session tells: the icon is redrawn for it when it changes.
    WindowHints::shared().onTrayBackgroundChanged(this, [this] {
        m_shownIcon = -1;
        refresh();
    });

    connect(this, &MenuIcon::activated, this, &MenuIcon::togglePanel);
    connect(m_item.get(), &TrayItem::activated, this, [this](std::optional<QPoint> at) {
        // Some hosts report both clicks of a double click (GNOME's AppIndicator extension, on
        // an item's first use): one activation, or the second would close the panel again.
        if (m_lastActivation.isValid() && m_lastActivation.elapsed() < 250) return;
        m_lastActivation.start();
        emit activated(at);
    });
    connect(m_item.get(), &TrayItem::menuTriggered, this, [this](int index) {
        const QList<QAction*> actions = m_menu->actions();
        if (index >= 0 && index < actions.size() && actions[index]->isEnabled())
            actions[index]->trigger();
    });
    connect(m_item.get(), &TrayItem::hostChanged, this, &MenuIcon::hostChanged);
    connect(&m_state, &AppState::changed, this, &MenuIcon::refresh);
    m_panel.installEventFilter(this);
    refresh();
    m_item->show();
}

MenuIcon::~MenuIcon() {
    m_panel.removeEventFilter(this);
}

bool MenuIcon::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_panel && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        refresh();
    return false;
}

void MenuIcon::hostChanged(TrayItem::Host host) {
    if (host == TrayItem::Host::present) {
        m_fallback.reset();
        return;
    }
    if (host != TrayItem::Host::absent || m_fallback) return;
    m_fallback = std::make_unique<QSystemTrayIcon>();
    m_fallback->setContextMenu(m_menu.get());
    connect(m_fallback.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why != QSystemTrayIcon::Trigger && why != QSystemTrayIcon::DoubleClick) return;
                // An embedded icon knows where it is; the middle of it stands for the click.
                const QRect at = m_fallback->geometry();
                emit activated(at.isValid() ? std::optional<QPoint>(at.center()) : std::nullopt);
            });
    m_shownIcon = -1;
    refresh();
    m_fallback->show();
}

void MenuIcon::togglePanel(std::optional<QPoint> at) {
    if (m_panel.isVisible()) {
        m_panel.hide();
        return;
    }
    // The press on the icon may already have closed the drop-down (the host took the focus);
    // its activation must not open it again at once.
    const qint64 since = m_panel.msSinceHidden();
    if (since >= 0 && since < 250) return;
    m_panel.popup(at ? QRect(*at, QSize(1, 1)) : QRect());
}

void MenuIcon::publishMenu() {
    QList<TrayItem::MenuEntry> entries;
    for (const QAction* action : m_menu->actions())
        entries.append({action->text(), action->isEnabled(), action->isSeparator()});
    m_item->setMenu(entries);
}

void MenuIcon::refresh() {
    const bool recording = m_state.recorder() != nullptr;
    const std::optional<QColor> mark =
        recording ? std::nullopt : markForBar(WindowHints::shared().trayBackground());
    if (const int shown = recording ? 2 : mark ? 1 : 0; shown != m_shownIcon) {
        m_shownIcon = shown;
        const QIcon icon = recording ? recordingIcon() : mark ? drawnIcon(*mark) : idleIcon();
        m_item->setIcon(recording || mark ? QString() : idleIconName(), icon);
        if (m_fallback) m_fallback->setIcon(icon);
        m_record->setText(recording ? tx("停止并上传", "Stop and upload")
                                    : tx("开始录音", "Start recording"));
    }
    // Starting needs an account to upload to, as in the panel.
    m_record->setEnabled(recording || m_state.token().has_value());
    publishMenu();
    // Says that it records in words: the red of the icon is not seen by everyone. None while
    // the panel is open below the icon: a host shows it while the pointer rests on the icon
    // (XFCE), over the panel's header, which says the same.
    const QString tip = m_panel.isVisible() ? QString()
                        : recording         ? tx(QStringLiteral("Tavelko · 正在录音 "),
                                                 QStringLiteral("Tavelko · Recording ")) +
                                          clock(m_state.elapsed())
                                    : QStringLiteral("Tavelko");
    if (m_toolTip != tip) {
        m_toolTip = tip;
        m_item->setToolTip(tip);
        if (m_fallback) m_fallback->setToolTip(tip);
    }
    if (m_fallback && m_fallback->toolTip() != tip) m_fallback->setToolTip(tip);
}
