/*
 * Shows a tray icon drawn in code, whose menu quits the application.
 */
#include "ui/Tray.h"

#include "common/Text.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

QColor brandColor() { return QColor(11, 132, 87); }

namespace {
QIcon markIcon(const QColor& color) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // Three bars of a level meter.
    const int heights[] = {28, 48, 36};
    // Bars start at x 8, 26 and 44 and end at y 56, so the mark keeps 8 px clear on each side.
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(8 + i * 18, 56 - heights[i], 12, heights[i]), 6, 6);
    return QIcon(pixmap);
}
} // namespace

Tray::Tray(QObject* parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>()),
      m_icon(std::make_unique<QSystemTrayIcon>(markIcon(brandColor()))) {
    m_menu->addAction(tx("退出 Tavelko", "Quit Tavelko"), qApp, &QApplication::quit);
    // The icon does not own the menu; m_menu is declared before m_icon, so the icon is destroyed
    // first.
    m_icon->setContextMenu(m_menu.get());
    m_icon->setToolTip(QStringLiteral("Tavelko"));
    m_icon->show();
}

// Defined here, where QMenu is a complete type, as unique_ptr's deleter needs.
Tray::~Tray() = default;
