/*
 * Keeps the level asked for apart from the one drawn: setLevel records the target, and an
 * animation moves the drawn value towards it, repainting at each step.
 */
#include "ui/LevelBar.h"

#include "ui/Brand.h"
#include "ui/Style.h"

#include <QAccessible>
#include <QPainter>
#include <algorithm>
#include <cmath>

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation.setDuration(100);
    m_animation.setEasingCurve(QEasingCurve::Linear);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_shown = v.toDouble();
        update();
    });
}

void LevelBar::setLevel(double level) {
    if (!std::isfinite(level)) level = 0;
    m_level = level;
    const int percent = int(std::lround(std::clamp(level, 0.0, 1.0) * 100));
    // A change within the second is dropped, not queued: it is heard only if a later call still
    // differs from the value last told.
    if (QAccessible::isActive() && percent != m_toldPercent &&
        (!m_told.isValid() || m_told.elapsed() >= 1000)) {
        m_toldPercent = percent;
        m_told.start();
        QAccessibleValueChangeEvent event(this, percent);
        QAccessible::updateAccessibility(&event);
    }
    m_animation.stop();
    if (!isVisible()) { // nothing to animate on a hidden bar
        m_shown = level;
        return;
    }
    // Starting from the value on show avoids a jump when a call interrupts a running animation.
    m_animation.setStartValue(m_shown);
    m_animation.setEndValue(level);
    m_animation.start();
}

double LevelBar::fillWidth() const {
    // At width 120, level 0.5 gives 60 and 0.01 gives 4 instead of 1.2.
    return std::max(4.0, std::max(0.0, m_shown) * width());
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    p.setBrush(Style::tone(dark).fill.darker(dark ? 100 : 130));
    p.drawRoundedRect(QRectF(rect()), 3, 3);
    p.setBrush(brand());
    p.drawRoundedRect(QRectF(0, 0, fillWidth(), height()), 3, 3);
}
