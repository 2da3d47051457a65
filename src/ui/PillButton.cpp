/*
 * Draws a push button by hand from a kind, a size preset and optional overrides. The constructor
 * turns the size into font, padding and radius; sizeHint and paintEvent both measure with those
 * fields, so their arithmetic has to change together. The setters here ask for a repaint when only
 * the look changes, and for a new layout when the measurements do. The free functions at the end
 * build two ready-made variants and choose which button gets the focus.
 */
#include "ui/PillButton.h"

#include "ui/Brand.h"
#include "ui/FocusRing.h"

#include <QFocusEvent>
#include <QPainter>
#include <algorithm>

PillButton::PillButton(const QString& text, Kind kind, Size size, QWidget* parent)
    : QAbstractButton(parent), m_kind(kind) {
    setText(text);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    switch (size) {
    case Size::Small:
        m_font = Style::caption();
        m_padH = 8, m_padV = 3, m_radius = 5;
        break;
    case Size::Regular:
        m_font = Style::callout();
        m_padH = 10, m_padV = 4, m_radius = 6;
        break;
    case Size::Large:
        m_font = Style::body();
        m_padH = 14, m_padV = 7, m_radius = 7;
        break;
    }
    // Comes after the switch because it overrides the padding chosen there. Only construction does
    // this: setKind leaves the padding as it is.
    if (kind == Kind::Plain) m_padH = 0, m_padV = 0;
    setFont(m_font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::focusInEvent(QFocusEvent* e) {
    // Any reason but a mouse click turns the ring on, including the Qt::OtherFocusReason that
    // focusMainAction passes. The flag outlives the focus, so paintEvent tests hasFocus as well.
    m_focusRing = e->reason() != Qt::MouseFocusReason;
    QAbstractButton::focusInEvent(e);
}

void PillButton::setKind(Kind kind) {
    m_kind = kind;
    update();
}

void PillButton::setTone(const Style::Tone& tone) {
    m_tone = tone;
    update();
}

void PillButton::setTextColor(const QColor& color) {
    m_textColor = color;
    update();
}

void PillButton::setAccent(bool on) {
    m_accent = on;
    update();
}

Style::Tone PillButton::tone() const {
    return m_tone.value_or(Style::tone(Style::paletteIsDark()));
}

void PillButton::setFullWidth(bool on) {
    m_fullWidth = on;
    setSizePolicy(on ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::setLabelFont(const QFont& font) {
    m_font = font;
    setFont(font);
    updateGeometry();
}

void PillButton::setPadding(int horizontal, int vertical) {
    m_padH = horizontal, m_padV = vertical;
    updateGeometry();
}

QSize PillButton::sizeHint() const {
    const QFontMetrics fm(m_font);
    // One pixel of slack: eliding measures in fractions, the hint in whole pixels.
    int w = Style::textWidth(m_font, text()) + 2 * m_padH;
    // paintEvent draws the symbol as a square of fm.height() - 2. At a font height of 16 that is
    // 14: alone it adds 14, beside text 20, which leaves a gap of 6.
    if (!m_symbol.isEmpty()) w += fm.height() + (text().isEmpty() ? -2 : 4);
    return {w, fm.height() + 2 * m_padV};
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.4);
    else if (isDown())
        p.setOpacity(0.75);
    // Half a pixel in on each side puts the middle of the 1 px border on pixel centres, so it is
    // drawn sharp and is not cut at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const Style::Tone scheme = tone();
    QColor textColor;
    switch (m_kind) {
    case Kind::Prominent: {
        QColor fill = brand();
        if (underMouse() && isEnabled() && !isDown()) fill = fill.lighter(110);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, m_radius, m_radius);
        textColor = Qt::white;
        break;
    }
    case Kind::Bordered: {
        QColor fill = scheme.dark ? QColor(255, 255, 255, 38) : QColor(0, 0, 0, 14);
        if (underMouse() && isEnabled() && !isDown()) fill.setAlpha(fill.alpha() + 12);
        p.setPen(QPen(scheme.dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26), 1));
        p.setBrush(fill);
        p.drawRoundedRect(r, m_radius, m_radius);
        textColor = scheme.primary;
        break;
    }
    case Kind::Filled: {
        QColor fill = scheme.dark ? QColor(255, 255, 255, 34) : QColor(0, 0, 0, 20);
        if (underMouse() && isEnabled() && !isDown()) fill.setAlpha(fill.alpha() + 12);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, m_radius, m_radius);
        textColor = scheme.primary;
        break;
    }
    case Kind::Plain:
        // The accent wins over setTextColor, which counts only once a valid colour was given;
        // hovering replaces either.
        textColor = m_accent                ? brandText(scheme.dark)
                    : m_textColor.isValid() ? m_textColor
                                            : scheme.secondary;
        if (underMouse() && isEnabled() && !isDown()) textColor = scheme.primary;
        break;
    }
    p.setFont(m_font);
    p.setPen(textColor);
    const QFontMetrics fm(m_font);
    const int textWidth = Style::textWidth(m_font, text());
    const int symbolWidth = m_symbol.isEmpty() ? 0 : fm.height() + (text().isEmpty() ? -2 : 4);
    // Capped so that a long label is elided and keeps its padding: at width 100 and padding 10, a
    // label 60 wide starts at 20, while one 95 wide is cut to 80 and starts at 10.
    const int contentWidth = std::min(textWidth + symbolWidth, width() - 2 * m_padH);
    int x = m_kind == Kind::Plain && !m_fullWidth ? 0 : (width() - contentWidth) / 2;
    if (!m_symbol.isEmpty()) {
        const int s = fm.height() - 2;
        p.drawPixmap(QPoint(x, (height() - s) / 2),
                     Style::symbol(m_symbol, textColor, s, devicePixelRatioF()));
        x += symbolWidth;
    }
    p.drawText(QRect(x, 0, contentWidth - symbolWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(text(), Qt::ElideRight, contentWidth - symbolWidth + 1));
    if (!hasFocus() || !m_focusRing) return;
    if (m_kind == Kind::Plain && !text().isEmpty()) {
        // Text alone has no edge to ring: it is underlined, 2 px, in the focus colour.
        p.setOpacity(1);
        // x has already moved past the symbol; stepping back by symbolWidth runs the line under
        // symbol and text.
        p.fillRect(QRectF(x - symbolWidth, height() - 2, contentWidth, 2), brandText(scheme.dark));
    } else if (m_kind == Kind::Prominent) {
        paintFocusRing(p, r.adjusted(2, 2, -2, -2), m_radius - 2, scheme.dark, true);
    } else {
        paintFocusRing(p, r, m_radius, scheme.dark);
    }
}

PillButton* prominentButton(const QString& text, QWidget* parent) {
    auto* b = new PillButton(text, PillButton::Kind::Prominent, PillButton::Size::Large, parent);
    // The 14 repeats the horizontal padding of Size::Large and must change with it, or the room
    // for the label is no longer Style::grown(200).
    b->setFixedWidth(Style::grown(200) + 2 * 14);
    return b;
}

PillButton* linkButton(const QString& text, QWidget* parent) {
    auto* b = new PillButton(text, PillButton::Kind::Plain, PillButton::Size::Regular, parent);
    b->setLabelFont(Style::callout());
    b->setAccent(true);
    return b;
}

void focusMainAction(QWidget* root) {
    const QList<PillButton*> buttons = root->findChildren<PillButton*>();
    PillButton* first = nullptr;
    for (PillButton* b : buttons) {
        // isVisibleTo ignores whether root itself is shown, so the focus can be chosen before root
        // appears.
        if (!b->isVisibleTo(root) || !b->isEnabled() || b->focusPolicy() == Qt::NoFocus) continue;
        if (b->kind() == PillButton::Kind::Prominent) {
            b->setFocus(Qt::OtherFocusReason);
            return;
        }
        // Only a fallback, so the search goes on: a prominent button found later still wins over a
        // bordered one found first.
        if (!first) first = b;
    }
    if (first)
        first->setFocus(Qt::OtherFocusReason);
    else
        root->setFocus(Qt::OtherFocusReason);
}
