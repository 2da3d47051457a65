/*
 * Strokes a ring inside a control's rectangle and leaves the caller's painter state unchanged.
 */
#include "ui/FocusRing.h"

#include "ui/Brand.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

void paintFocusRing(QPainter& p, const QRectF& r, qreal radius, bool dark, bool onBrand) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(1);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(onBrand ? QColor(Qt::white) : brandText(dark), 2));
    // Half the pen's width falls outside its path; this inset keeps it within r.
    const QRectF ring = r.adjusted(1, 1, -1, -1);
    p.drawRoundedRect(ring, std::max<qreal>(0, radius - 1), std::max<qreal>(0, radius - 1));
    p.restore();
}
