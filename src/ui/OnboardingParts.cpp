/*
 * Makes the fonts, buttons, text widgets and drawn symbols that the onboarding pages are put
 * together from. The title fonts are scaled from the body font, so they follow its size. Glyph
 * chooses a drawing by its name and places the shapes by fractions of its side, so the same
 * drawing serves different sizes.
 */
#include "ui/OnboardingParts.h"

#include "ui/Brand.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace OnboardingParts {

namespace {
// A QFont is sized in pixels or in points, and pixelSize() is -1 when points were used, so the
// factor goes to the unit in use. Pixel sizes are whole numbers: a body of 13 gives 17 for title2,
// and one of 16 gives 20.9, rounded to 21.
QFont titled(qreal factor) {
    QFont font = Style::body();
    if (font.pixelSize() > 0)
        font.setPixelSize(int(std::lround(font.pixelSize() * factor)));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(QFont::Bold);
    return font;
}
} // namespace

QFont title2() {
    return titled(17.0 / 13.0);
}
QFont title3() {
    return titled(15.0 / 13.0);
}

PillButton* prominentButton(const QString& text, QWidget* parent) {
    auto* b = new PillButton(text, PillButton::Kind::Prominent, PillButton::Size::Large, parent);
    // 200 for the label and 14 at each side, 228 in all. The width is fixed, so a longer text does
    // not widen the button.
    b->setFixedWidth(200 + 2 * 14);
    return b;
}

PillButton* linkButton(const QString& text, QWidget* parent) {
    auto* b = new PillButton(text, PillButton::Kind::Plain, PillButton::Size::Regular, parent);
    b->setLabelFont(Style::callout());
    b->setTextColor(brand());
    return b;
}

QLabel* wrappingText(const QString& text, const QFont& font, const QColor& color,
                     Qt::Alignment alignment, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(true);
    // The caller chooses the horizontal part only; the text stays at the top when the label gets
    // more height than it needs.
    label->setAlignment(alignment | Qt::AlignTop);
    // QLabel otherwise guesses the format, and a text that looks like markup would be rendered as
    // such.
    label->setTextFormat(Qt::PlainText);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

TextBlock* leadingText(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent) {
    auto* block = new TextBlock(font, color, 0, parent);
    block->setText(text);
    return block;
}

Glyph::Glyph(QString name, QColor color, int size, QWidget* parent)
    : QWidget(parent), m_name(std::move(name)), m_color(std::move(color)), m_size(size) {
    // Painting scales by m_size, not by the widget's actual size, so the two must stay equal.
    setFixedSize(size, size);
}

// At size 50 a factor of 0.5 means 25. A name that matches none of the branches paints nothing.
void Glyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = m_size;
    // 8% of the side but never thinner than 1.3: size 12 would give 0.96 and gets 1.3, size 52
    // gets 4.16.
    QPen pen(m_color, std::max(1.3, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The 6% margin holds the outer half of an outline's stroke: at size 50 the pen is 4 wide, so
    // 2 lies outside the line and 3 is free.
    const QRectF circle(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    if (m_name == QLatin1String("checkmark.circle.fill") ||
        m_name == QLatin1String("xmark.circle.fill")) {
        // The disc has to come first: the white mark is drawn over it.
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(circle);
        QPen mark(Qt::white, std::max(1.5, s * 0.09), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin);
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        if (m_name.startsWith(QLatin1String("checkmark"))) {
            QPainterPath tick;
            tick.moveTo(s * 0.3, s * 0.52);
            tick.lineTo(s * 0.44, s * 0.66);
            tick.lineTo(s * 0.7, s * 0.36);
            p.drawPath(tick);
        } else {
            p.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
            p.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
        }
    } else if (m_name == QLatin1String("exclamationmark.triangle")) {
        p.setPen(pen);
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.1);
        triangle.lineTo(s * 0.93, s * 0.86);
        triangle.lineTo(s * 0.07, s * 0.86);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
        // The dot is filled without the pen, which would make it much bigger: at size 52 its
        // radius is 2.6, and the stroke would add 2.08.
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(QPointF(s * 0.5, s * 0.73), s * 0.05, s * 0.05);
    } else if (m_name == QLatin1String("bell")) {
        p.setPen(pen);
        QPainterPath bell;
        bell.moveTo(s * 0.2, s * 0.72);
        bell.cubicTo(s * 0.28, s * 0.6, s * 0.26, s * 0.5, s * 0.28, s * 0.4);
        bell.cubicTo(s * 0.32, s * 0.14, s * 0.68, s * 0.14, s * 0.72, s * 0.4);
        bell.cubicTo(s * 0.74, s * 0.5, s * 0.72, s * 0.6, s * 0.8, s * 0.72);
        bell.closeSubpath();
        p.drawPath(bell);
        // Angles are in sixteenths of a degree, anticlockwise from three o'clock: starting at 180
        // and going on for 180 draws the lower half of the ellipse, the clapper under the rim.
        p.drawArc(QRectF(s * 0.4, s * 0.7, s * 0.2, s * 0.16), 180 * 16, 180 * 16);
    } else if (m_name == QLatin1String("stop.circle")) {
        p.setPen(pen);
        p.drawEllipse(circle);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawRoundedRect(QRectF(s * 0.35, s * 0.35, s * 0.3, s * 0.3), s * 0.04, s * 0.04);
    } else if (m_name == QLatin1String("doc.text")) {
        p.setPen(pen);
        QPainterPath page;
        page.moveTo(s * 0.22, s * 0.08);
        page.lineTo(s * 0.6, s * 0.08);
        page.lineTo(s * 0.78, s * 0.26);
        page.lineTo(s * 0.78, s * 0.92);
        page.lineTo(s * 0.22, s * 0.92);
        page.closeSubpath();
        p.drawPath(page);
        for (qreal y : {0.44, 0.6, 0.76})
            p.drawLine(QPointF(s * 0.34, s * y), QPointF(s * 0.66, s * y));
    } else if (m_name == QLatin1String("menubar.rectangle")) {
        p.setPen(pen);
        const QRectF screen(s * 0.08, s * 0.18, s * 0.84, s * 0.64);
        p.drawRoundedRect(screen, s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.08, s * 0.36), QPointF(s * 0.92, s * 0.36));
    }
}

} // namespace OnboardingParts

namespace OnboardingParts {

// The palette is looked at on each call and a plain colour is returned, so a widget that was given
// it does not follow a later change between light and dark.
QColor secondary() { return Style::tone(Style::paletteIsDark()).secondary; }

// The layout installs itself on w and is owned by it. w must not have a layout yet, as Qt refuses
// a second one.
QVBoxLayout* column(QWidget* w, int spacing) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

} // namespace OnboardingParts
