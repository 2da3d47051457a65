#include "ui/Brand.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

const QColor& brand() {
    static const QColor color = QColor::fromRgbF(11 / 255.0f, 132 / 255.0f, 87 / 255.0f, 1.0f);
    return color;
}

QColor brandText(bool dark) {
    return dark ? QColor(48, 200, 140) : QColor(8, 112, 74);
}

QString clock(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto total = static_cast<long long>(std::trunc(seconds));
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (total < 3600) return QString::asprintf("%02lld:%02lld", total / 60, s);
    return QString::asprintf("%lld:%02lld:%02lld", h, m, s);
}

namespace Mark {

QColor red() {
    return QColor(255, 59, 48);
}

namespace {
// One arc of a circle around (cx, cy), from -half to +half degrees counter-clockwise, in the
// mark's y-up coordinates.
QPainterPath arc(qreal cx, qreal cy, qreal radius, qreal half) {
    QPainterPath path;
    const QRectF box(cx - radius, cy - radius, 2 * radius, 2 * radius);
    // QPainterPath angles run counter-clockwise on a y-down surface; the painter is flipped
    // to y-up, so the arc's start and end are mirrored, which for this symmetric arc is the
    // same set of points.
    path.arcMoveTo(box, -half);
    path.arcTo(box, -half, 2 * half);
    return path;
}
} // namespace

void draw(QPainter& painter, const QRectF& r, const QColor& color, const QColor& dot,
          const std::optional<QColor>& waves) {
    const qreal s = r.width() / 120.0;
    const qreal x0 = r.left(), y0 = r.top();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // y pointing up inside r: y' = (top + bottom) - y.
    painter.translate(0, r.top() + r.bottom());
    painter.scale(1, -1);

    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(x0 + 24 * s, y0 + 44 * s, 32 * s, 32 * s));

    const QColor wave = waves.value_or(color);
    QPen pen(wave, 8 * s, Qt::SolidLine, Qt::RoundCap);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen);
    painter.drawPath(arc(x0 + 47.24 * s, y0 + 60 * s, 26 * s, 43.8));
    QColor outer = wave;
    outer.setAlphaF(wave.alphaF() * 0.6f);
    pen.setColor(outer);
    painter.setPen(pen);
    painter.drawPath(arc(x0 + 50.61 * s, y0 + 60 * s, 42 * s, 45.6));
    painter.restore();
}

QImage menuBar(bool recording, qreal devicePixelRatio) {
    const int px = int(std::ceil(18 * devicePixelRatio));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const QColor c = recording ? red() : QColor(Qt::black);
    draw(painter, QRectF(0, 0, 18, 18), c, c);
    return image;
}

} // namespace Mark

QImage appIcon(int size, qreal devicePixelRatio) {
    const int px = int(std::ceil(size * devicePixelRatio));
    // An installed "AppIcon.png" beside the program's share folder wins.
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/AppIcon.png");
    if (QFile::exists(installed)) {
        QImage image(installed);
        if (!image.isNull()) {
            image = image.scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            image.setDevicePixelRatio(devicePixelRatio);
            return image;
        }
    }
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brand());
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.225, size * 0.225);
    Mark::draw(painter, QRectF(size * 0.06, size * 0.06, size * 0.88, size * 0.88), Qt::white,
               Qt::white);
    return image;
}
