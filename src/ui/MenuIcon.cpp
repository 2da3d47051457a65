#include "ui/MenuIcon.h"

#include "app/AppState.h"
#include "common/Text.h"
#include "ui/Brand.h"
#include "ui/Panel.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>

namespace {
QIcon drawnIcon(const QColor& color) {
    QIcon icon;
    for (int size : {16, 18, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        Mark::draw(p, QRectF(0, 0, size, size), color, color);
        icon.addPixmap(pixmap);
    }
    return icon;
}
} // namespace

QIcon MenuIcon::idleIcon() {
    // The installed symbolic icon lets the desktop pick the colour for its panel.
    const QString name = QStringLiteral("tavelko-symbolic");
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return drawnIcon(QApplication::palette().color(QPalette::WindowText));
}

QIcon MenuIcon::recordingIcon() {
    return drawnIcon(Mark::red());
}

MenuIcon::MenuIcon(AppState& state, Panel& panel, QObject* parent)
    : QObject(parent), m_state(state), m_panel(panel), m_menu(std::make_unique<QMenu>()),
      m_icon(std::make_unique<QSystemTrayIcon>()) {
    m_menu->addAction(tx("打开面板", "Open panel"), this, [this] {
        if (!m_panel.isVisible()) togglePanel();
    });
    m_record = m_menu->addAction(QString(), this, [this] {
        if (m_state.recorder())
            m_state.stopRecording();
        else
            m_state.startRecording(std::nullopt);
    });
    m_menu->addSeparator();
    m_menu->addAction(tx("退出", "Quit"), this, [this] { m_panel.quit(); });
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                    togglePanel();
            });
    connect(&m_state, &AppState::changed, this, &MenuIcon::refresh);
    refresh();
    m_icon->show();
}

MenuIcon::~MenuIcon() = default;

void MenuIcon::togglePanel() {
    if (m_panel.isVisible()) {
        m_panel.hide();
        return;
    }
    // The press on the icon already closed the drop-down (a click outside a popup closes it);
    // its activation must not open it again at once.
    const qint64 since = m_panel.msSinceHidden();
    if (since >= 0 && since < 250) return;
    m_panel.popup(m_icon->geometry());
}

void MenuIcon::refresh() {
    const bool recording = m_state.recorder() != nullptr;
    if (int(recording) != m_shownRecording) {
        m_shownRecording = recording;
        m_icon->setIcon(recording ? recordingIcon() : idleIcon());
        m_record->setText(recording ? tx("停止并上传", "Stop and upload")
                                    : tx("开始录音", "Start recording"));
    }
    // Starting needs an account to upload to, as in the panel.
    m_record->setEnabled(recording || m_state.token().has_value());
    const QString tip = recording ? QStringLiteral("Tavelko · ") + clock(m_state.elapsed())
                                  : QStringLiteral("Tavelko");
    if (m_icon->toolTip() != tip) m_icon->setToolTip(tip);
}
