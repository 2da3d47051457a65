/*
 * Paints a faint brand-coloured wash over a whole widget, letting what lies beneath show through.
 */
#include "ui/Tinted.h"

#include "ui/Brand.h"

#include <QPainter>

void paintTint(QWidget* w, qreal radius) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = brand();
    c.setAlphaF(0.08f);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(w->rect()), radius, radius);
}
