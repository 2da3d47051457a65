#pragma once

#include <QtGlobal>

class QPainter;
class QRectF;

// The keyboard focus ring of the painted controls: 2 px around r in the scheme's focus colour
// (3:1 or better on the window and card backgrounds of both schemes), or white inside a
// control filled with the brand colour. Main thread.
void paintFocusRing(QPainter& p, const QRectF& r, qreal radius, bool dark, bool onBrand = false);
