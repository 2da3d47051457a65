#include "ui/Style.h"

#include "platform/Desktop.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <cmath>

namespace Style {

QFont body() {
    return QApplication::font();
}

namespace {
QFont scaled(qreal factor, QFont::Weight weight, int smallest) {
    QFont font = body();
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(smallest, int(std::lround(font.pixelSize() * factor))));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}
} // namespace

// Relative sizes of the text styles against the body text (13 points): headline 13 bold,
// callout 12, caption 11 (no smaller: Chinese text at 10 points is hard to read with Linux's
// font rendering).
QFont headline() {
    return scaled(1.0, QFont::DemiBold, 9);
}
QFont callout(QFont::Weight weight) {
    return scaled(12.0 / 13.0, weight, 9);
}
QFont caption(QFont::Weight weight) {
    return scaled(11.0 / 13.0, weight, 9);
}
QFont title2() {
    return scaled(17.0 / 13.0, QFont::Bold, 0);
}
QFont title3() {
    return scaled(15.0 / 13.0, QFont::Bold, 0);
}

Tone tone(bool dark) {
    if (dark)
        return {true,
                QColor(255, 255, 255, 230),
                QColor(255, 255, 255, 140),
                QColor(255, 255, 255, 30),
                QColor(255, 255, 255, 40),
                QColor(44, 44, 46, 245)};
    return {false, QColor(0, 0, 0, 222),
            // 4.5:1 on the light window and card backgrounds (the system's 50 % grey is not).
            QColor(0, 0, 0, 150), QColor(0, 0, 0, 18), QColor(0, 0, 0, 38),
            QColor(246, 246, 246, 245)};
}

QPalette palette(bool dark) {
    if (!dark) return QPalette(QColor(239, 239, 239), QColor(239, 239, 239));
    const QColor window(44, 44, 46), text(255, 255, 255, 230), base(30, 30, 32);
    QPalette p(text, QColor(58, 58, 60), QColor(80, 80, 82), QColor(20, 20, 20), QColor(50, 50, 52),
               text, text, base, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(11, 132, 87));
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 140));
    return p;
}

QColor warningText(bool dark) {
    return dark ? QColor(255, 149, 0) : QColor(160, 80, 0);
}

bool paletteIsDark() {
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor secondary() {
    return tone(paletteIsDark()).secondary;
}

bool desktopPrefersDark() {
    return Desktop::shared().prefersDark().value_or(paletteIsDark());
}

qreal textScale() {
    const QFont font = body();
    const qreal px = font.pixelSize() > 0
                         ? font.pixelSize()
                         : QFontInfo(font).pointSizeF() * QFontMetricsF(font).fontDpi() / 72.0;
    // 10 points at 96 dpi; up to a tenth more still fits the fixed widths.
    const qreal scale = px / (10.0 * 96.0 / 72.0);
    return scale < 1.1 ? 1.0 : scale;
}

int grown(int width) {
    return int(std::ceil(width * textScale()));
}

int textWidth(const QFont& font, const QString& text) {
    return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
}

// ---- symbols ----

namespace {

const char* themeName(const QString& name) {
    if (name == QLatin1String("xmark")) return "window-close-symbolic";
    if (name == QLatin1String("mic.fill")) return "audio-input-microphone-symbolic";
    if (name == QLatin1String("arrow.down.circle.fill"))
        return "software-update-available-symbolic";
    if (name == QLatin1String("exclamationmark.circle")) return "dialog-warning-symbolic";
    if (name == QLatin1String("arrow.up.right")) return "external-link-symbolic";
    return nullptr;
}

// The small symbols of the panel and the cards: strokes of 0.11 of the size.
bool drawSmall(QPainter& p, const QString& name, const QColor& color, qreal s) {
    QPen pen(color, std::max(1.2, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == QLatin1String("xmark")) {
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
        p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
    } else if (name == QLatin1String("mic.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.35, s * 0.08, s * 0.3, s * 0.52), s * 0.15, s * 0.15);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.5), 180 * 16, 180 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.72), QPointF(s * 0.5, s * 0.9));
    } else if (name == QLatin1String("arrow.down.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.05, s * 0.05, s * 0.9, s * 0.9));
        pen.setColor(Qt::white);
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.5, s * 0.27), QPointF(s * 0.5, s * 0.72));
        p.drawLine(QPointF(s * 0.32, s * 0.55), QPointF(s * 0.5, s * 0.73));
        p.drawLine(QPointF(s * 0.68, s * 0.55), QPointF(s * 0.5, s * 0.73));
    } else if (name == QLatin1String("exclamationmark.circle")) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawLine(QPointF(s * 0.5, s * 0.3), QPointF(s * 0.5, s * 0.55));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.69), s * 0.06, s * 0.06);
    } else if (name == QLatin1String("arrow.up.right")) {
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.28, s * 0.72), QPointF(s * 0.72, s * 0.28));
        p.drawLine(QPointF(s * 0.38, s * 0.28), QPointF(s * 0.72, s * 0.28));
        p.drawLine(QPointF(s * 0.72, s * 0.28), QPointF(s * 0.72, s * 0.62));
    } else {
        return false;
    }
    return true;
}

// The filled circle with a white tick or cross of the onboarding's results.
void drawMarkedCircle(QPainter& p, bool tick, const QColor& color, qreal s) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    p.setPen(QPen(Qt::white, std::max(1.5, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (tick) {
        QPainterPath mark;
        mark.moveTo(s * 0.3, s * 0.52);
        mark.lineTo(s * 0.44, s * 0.66);
        mark.lineTo(s * 0.7, s * 0.36);
        p.drawPath(mark);
    } else {
        p.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
        p.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
    }
}

QPainterPath outline(std::initializer_list<QPointF> points, qreal s) {
    QPainterPath path;
    for (const QPointF& point : points) {
        if (path.elementCount() == 0)
            path.moveTo(point * s);
        else
            path.lineTo(point * s);
    }
    path.closeSubpath();
    return path;
}

// The larger symbols of the onboarding: strokes of 0.08 of the size.
void drawLarge(QPainter& p, const QString& name, const QColor& color, qreal s) {
    QPen pen(color, std::max(1.3, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == QLatin1String("checkmark.circle.fill") ||
        name == QLatin1String("xmark.circle.fill")) {
        drawMarkedCircle(p, name.startsWith(QLatin1String("checkmark")), color, s);
    } else if (name == QLatin1String("exclamationmark.triangle")) {
        p.setPen(pen);
        p.drawPath(outline({{0.5, 0.1}, {0.93, 0.86}, {0.07, 0.86}}, s));
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.73), s * 0.05, s * 0.05);
    } else if (name == QLatin1String("bell")) {
        p.setPen(pen);
        QPainterPath bell;
        bell.moveTo(s * 0.2, s * 0.72);
        bell.cubicTo(s * 0.28, s * 0.6, s * 0.26, s * 0.5, s * 0.28, s * 0.4);
        bell.cubicTo(s * 0.32, s * 0.14, s * 0.68, s * 0.14, s * 0.72, s * 0.4);
        bell.cubicTo(s * 0.74, s * 0.5, s * 0.72, s * 0.6, s * 0.8, s * 0.72);
        bell.closeSubpath();
        p.drawPath(bell);
        p.drawArc(QRectF(s * 0.4, s * 0.7, s * 0.2, s * 0.16), 180 * 16, 180 * 16);
    } else if (name == QLatin1String("stop.circle")) {
        p.setPen(pen);
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.35, s * 0.35, s * 0.3, s * 0.3), s * 0.04, s * 0.04);
    } else if (name == QLatin1String("doc.text")) {
        p.setPen(pen);
        p.drawPath(
            outline({{0.22, 0.08}, {0.6, 0.08}, {0.78, 0.26}, {0.78, 0.92}, {0.22, 0.92}}, s));
        for (qreal y : {0.44, 0.6, 0.76})
            p.drawLine(QPointF(s * 0.34, s * y), QPointF(s * 0.66, s * y));
    } else if (name == QLatin1String("menubar.rectangle")) {
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.18, s * 0.84, s * 0.64), s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.08, s * 0.36), QPointF(s * 0.92, s * 0.36));
    }
}

// Whether a theme's picture is a symbol that can be recoloured: some pixels drawn and some
// left clear (a filled square would recolour to a square), and no colour in what is drawn (a
// full-colour icon where the theme has no symbolic one would lose its drawing).
bool isOneColourShape(const QImage& image) {
    qsizetype drawn = 0, clear = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            if (qAlpha(px) < 64) {
                ++clear;
                continue;
            }
            ++drawn;
            const int hi = std::max({qRed(px), qGreen(px), qBlue(px)});
            const int lo = std::min({qRed(px), qGreen(px), qBlue(px)});
            if (hi - lo > 48) return false;
        }
    }
    const qsizetype all = qsizetype(image.width()) * image.height();
    return drawn > 0 && clear > all / 5;
}

// The theme's picture for a symbol when it is a one-colour shape, else a null image. Asked on
// every paint of a button: looked at once per theme, symbol, size and pixel ratio.
QImage themeShape(const char* theme, int size, qreal dpr) {
    static QHash<QString, QImage> seen;
    const QString key = QStringLiteral("%1/%2/%3@%4")
                            .arg(QIcon::themeName(), QLatin1String(theme))
                            .arg(size)
                            .arg(dpr);
    if (const auto it = seen.constFind(key); it != seen.cend()) return *it;
    // The size goes as a QSize: an int and a ratio would pick pixmap(int w, int h), a 16×1
    // strip.
    QImage shape = QIcon::fromTheme(QLatin1String(theme))
                       .pixmap(QSize(size, size), dpr)
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32);
    if (!isOneColourShape(shape)) shape = QImage();
    seen.insert(key, shape);
    return shape;
}

} // namespace

QPixmap symbol(const QString& name, const QColor& color, int size, qreal dpr) {
    const int px = int(std::ceil(size * dpr));
    QPixmap pixmap(px, px);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    const char* theme = themeName(name);
    // The filled download circle keeps its white arrow: only the drawn one has it.
    if (theme && name != QLatin1String("arrow.down.circle.fill") &&
        QIcon::hasThemeIcon(QLatin1String(theme))) {
        const QImage shape = themeShape(theme, size, dpr);
        if (!shape.isNull()) {
            // Symbolic theme icons are one colour; recolour them to the wanted one.
            p.drawImage(QRect(0, 0, size, size), shape);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(QRect(0, 0, size, size), color);
            return pixmap;
        }
    }
    p.setRenderHint(QPainter::Antialiasing);
    if (!drawSmall(p, name, color, size)) drawLarge(p, name, color, size);
    return pixmap;
}

} // namespace Style
