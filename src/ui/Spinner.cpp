/*
 * Draws twelve fading spokes and moves the bright one on with each timer tick, a turn in 12 × 80 =
 * 960 ms.
 */
#include "ui/Spinner.h"

#include <QPainter>

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = palette().color(QPalette::WindowText);
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor c = base;
        // At m_step 3, spoke 3 gets 0/11 (alpha 0.15) and spoke 2 gets 11/11 (alpha 1).
        c.setAlphaF(0.15f + 0.85f * float((i + 12 - m_step) % 12) / 11.0f);
        p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        p.rotate(30);
    }
}

void Spinner::showEvent(QShowEvent*) {
    m_timer.start();
}
void Spinner::hideEvent(QHideEvent*) {
    m_timer.stop();
}
