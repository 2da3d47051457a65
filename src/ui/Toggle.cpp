/*
 * Paints an on/off switch from QAbstractButton's checked state and adds a focus ring when focus
 * came by other means than the mouse.
 */
#include "ui/Toggle.h"

#include "ui/Brand.h"
#include "ui/FocusRing.h"
#include "ui/Style.h"

#include <QFocusEvent>
#include <QPainter>

Toggle::Toggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Toggle::focusInEvent(QFocusEvent* e) {
    m_focusRing = e->reason() != Qt::MouseFocusReason;
    QAbstractButton::focusInEvent(e);
}

void Toggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = Style::paletteIsDark();
    if (hasFocus() && m_focusRing) paintFocusRing(p, QRectF(rect()), height() / 2.0, dark);
    if (!isEnabled()) p.setOpacity(0.4);
    // At the 36 × 24 size hint the track is 29 × 17 from (3.5, 3.5), which leaves a gap inside the
    // 2 px ring.
    const QRectF track = QRectF(rect()).adjusted(ringMargin + 0.5, ringMargin + 0.5,
                                                 -ringMargin - 0.5, -ringMargin - 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? brand() : (dark ? QColor(255, 255, 255, 50) : QColor(0, 0, 0, 40)));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    // With that track d is 13, and x is 17.5 when on and 5.5 when off.
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}
