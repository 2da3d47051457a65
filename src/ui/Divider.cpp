/*
 * Draws a separator as a one-pixel strip that stretches sideways, looking up its colour at each
 * repaint.
 */
#include "ui/Divider.h"

#include "ui/Style.h"

#include <QPainter>

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Style::tone(Style::paletteIsDark()).separator);
}
