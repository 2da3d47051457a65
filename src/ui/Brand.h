#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>
#include <optional>

class QPainter;

// The brand colour, sRGB 11/255, 132/255, 87/255, fully opaque.
const QColor& brand();
// The brand green for text and links on the scheme's background: darker on light, lighter on
// dark, so it reads at 4.5:1 or better on both.
QColor brandText(bool dark);

// A duration as text: the fraction dropped; "%02d:%02d" below an hour, "%d:%02d:%02d" from an
// hour on. Negative and non-finite durations read as 0.
QString clock(double seconds);

// The brand mark: a dot with two sound waves to its right.
namespace Mark {
// Draws the mark into r (meant to be square; only its width scales the 120-unit design grid)
// with y pointing up. The waves use `waves` when given, else `color`; the outer wave is drawn
// at 0.6 alpha.
void draw(QPainter& painter, const QRectF& r, const QColor& color, const QColor& dot,
          const std::optional<QColor>& waves = std::nullopt);
// The 18 × 18 tray image at the given device pixel ratio: red while recording, otherwise
// black (a template: callers recolour it for the panel they sit in).
QImage menuBar(bool recording, qreal devicePixelRatio = 1);
// The system red used for the recording mark and the status dot.
QColor red();
} // namespace Mark

// The application's icon: the image "AppIcon" when one is installed beside the program,
// otherwise the mark in white on a rounded square of the brand colour.
QImage appIcon(int size, qreal devicePixelRatio = 1);
