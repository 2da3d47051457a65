/*
 * Provides layout helpers, text, buttons, a switch, a spinner and level meters, many of them
 * painted by hand. Buttons look their colours up while painting, so they follow the application
 * palette unless a tone was set. The sizes they hint and the space they use in painting come from
 * the same Style::textWidth sums and have to stay in step. Focus is remembered with its reason, so
 * the ring shows for the keyboard and for focusMainAction but not for a click. Meter values travel
 * from Meter::changed through MeterRows::refresh to LevelBar::setLevel, which animates the bar.
 */
#include "ui/Widgets.h"

#include "audio/Meter.h"
#include "common/Text.h"
#include "ui/Accessible.h"
#include "ui/Brand.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

// ---- layout ----

QHBoxLayout* hbox(QWidget* w, int spacing, QMargins margins) {
    auto* l = new QHBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(margins);
    return l;
}

QVBoxLayout* vbox(QWidget* w, int spacing, QMargins margins) {
    auto* l = new QVBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(margins);
    return l;
}

void fixToWidth(QWidget* w, int width) {
    // A child shown, hidden or changed just now has only asked for a new layout of its own
    // (a posted request): until that runs, the child's part answers with its old height, and
    // a banner grown by a line would squeeze the rows below it into each other.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLayout* layout = w->layout();
    // Recomputes the sizes now, so the heights read below are current. w needs a layout; a
    // wrapping child makes the height depend on the width, otherwise the plain size hint counts.
    layout->activate();
    const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                              : layout->totalSizeHint().height();
    w->setFixedSize(width, h);
}

// A usable Prominent button wins wherever it stands; otherwise the first usable button takes the
// focus, otherwise root itself. For a Plain, a Bordered and a Prominent button in that order, the
// Prominent one gets it. OtherFocusReason is not the mouse's, so PillButton::focusInEvent turns
// the ring on.
void focusMainAction(QWidget* root) {
    const QList<PillButton*> buttons = root->findChildren<PillButton*>();
    PillButton* first = nullptr;
    for (PillButton* b : buttons) {
        // isVisibleTo(root) asks whether the button would show once root does, so this works
        // before the window is on screen.
        if (!b->isVisibleTo(root) || !b->isEnabled() || b->focusPolicy() == Qt::NoFocus) continue;
        if (b->kind() == PillButton::Kind::Prominent) {
            b->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (!first) first = b;
    }
    if (first)
        first->setFocus(Qt::OtherFocusReason);
    else
        root->setFocus(Qt::OtherFocusReason);
}

// current is the caller's own pointer and is moved on to fresh here; it is null when there was no
// content or when that was deleted elsewhere.
void replaceContent(QLayout* layout, QPointer<QWidget>& current, QWidget* fresh) {
    if (current) {
        // Deletion waits for the event loop, so a signal handler inside the old content can call
        // this; until then hiding and removing it keep it from showing beside fresh.
        current->hide();
        layout->removeWidget(current);
        current->deleteLater();
    }
    current = fresh;
    layout->addWidget(fresh);
}

bool ReusedWindow::setContent(QWidget* content) {
    // m_window is a QPointer, so a window deleted elsewhere reads as null and is made again here.
    const bool made = !m_window;
    if (made) m_window = m_make();
    content->setParent(m_window);
    replaceContent(m_window->layout(), m_content, content);
    return made;
}

// ---- symbols ----

SymbolView::SymbolView(QString name, QColor color, int size, QWidget* parent)
    : QWidget(parent), m_name(std::move(name)), m_color(std::move(color)), m_size(size) {
    setFixedSize(size, size);
}

void SymbolView::set(QString name, QColor color) {
    m_name = std::move(name);
    m_color = std::move(color);
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, Style::symbol(m_name, m_color, m_size, devicePixelRatioF()));
}

// ---- text ----

TextBlock::TextBlock(const QFont& font, QColor color, int maxLines, QWidget* parent)
    : QWidget(parent), m_font(font), m_color(std::move(color)), m_maxLines(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(maxLines != 1);
    setSizePolicy(policy);
}

void TextBlock::setText(const QString& text, bool announce) {
    if (text == m_text) return;
    m_text = text;
    updateGeometry();
    update();
    if (announce) Accessible::nameChanged(this);
}

void TextBlock::setColor(const QColor& color) {
    m_color = color;
    update();
}

void TextBlock::setKeepTogetherFrom(qsizetype index) {
    if (index == m_keepTogetherFrom) return;
    m_keepTogetherFrom = index;
    updateGeometry();
    update();
}

namespace {
constexpr QChar wordJoiner(0x2060);

// The text as laid out: from `from` on, spaces that do not break and a word joiner between
// every two characters (and before the first), which Qt's line breaking honours for CJK too.
QString joinedFrom(const QString& text, qsizetype from) {
    if (from < 0 || from >= text.size()) return text;
    QString out = text.left(from);
    for (qsizetype i = from; i < text.size(); ++i) {
        if (!text[i].isLowSurrogate()) out += wordJoiner;
        out += text[i] == u' ' ? QChar(QChar::Nbsp) : text[i];
    }
    return out;
}
} // namespace

QStringList TextBlock::shownLines(int width) const {
    if (m_text.isEmpty()) return {};
    const QFontMetricsF fm(m_font);
    QString text = joinedFrom(m_text, m_keepTogetherFrom);
    // QTextLayout breaks at a line separator but not at a newline.
    text.replace(u'\n', QChar::LineSeparator);
    if (m_maxLines == 1)
        return {fm.elidedText(m_text.simplified(), m_elideMiddle ? Qt::ElideMiddle : Qt::ElideRight,
                              std::max(1, width) + 1)};
    QTextLayout layout(text, m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(1, width));
        // m_maxLines 3 lets two lines wrap normally; the third is reached with lines.size() 2 and
        // gets everything left. 0 sets no limit.
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1) {
            // The last allowed line takes the rest of the text, elided.
            const QString rest = text.mid(line.textStart()).simplified();
            lines.append(fm.elidedText(rest, Qt::ElideRight, std::max(1, width)));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    // Takes the layout's joiners and no-break spaces out again, so callers and the painter get
    // ordinary text.
    if (m_keepTogetherFrom >= 0) {
        for (QString& line : lines)
            line.remove(wordJoiner).replace(QChar(QChar::Nbsp), u' ');
    }
    return lines;
}

int TextBlock::heightForWidth(int width) const {
    const QFontMetrics fm(m_font);
    return int(std::max<qsizetype>(1, shownLines(width).size())) * fm.lineSpacing();
}

QSize TextBlock::sizeHint() const {
    const int natural = Style::textWidth(m_font, m_text.simplified());
    const int width = m_maxLines == 1 ? natural : std::min(natural, 288);
    return {width, heightForWidth(width)};
}

QSize TextBlock::minimumSizeHint() const {
    const QFontMetrics fm(m_font);
    return {std::min(sizeHint().width(), 24), fm.lineSpacing()};
}

void TextBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Dimmed as a disabled toggle is, so a switched-off row reads as one.
    if (!isEnabled()) p.setOpacity(0.4);
    p.setFont(m_font);
    p.setPen(m_color.isValid() ? m_color : palette().color(QPalette::WindowText));
    const QFontMetrics fm(m_font);
    int y = 0;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (const QString& line : shownLines(width())) {
        p.drawText(QRect(0, y, width(), fm.lineSpacing()),
                   (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, line);
        y += fm.lineSpacing();
    }
}

TextBlock* leadingText(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent) {
    auto* block = new TextBlock(font, color, 0, parent);
    block->setText(text);
    return block;
}

namespace {
// A wrapping label asks for the height its text needs at the width it was given: layouts that
// do not pass height-for-width on (a stacked layout, a window of fixed size) would otherwise
// keep the height of a guessed width and cut the last lines off.
class WrappingLabel final : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const int needed = heightForWidth(event->size().width());
        // The comparison ends the loop: a new minimum height leads to another resize, and at the
        // same width needed is then equal to it. A label made wider gets a smaller minimum again.
        if (needed > 0 && needed != minimumHeight()) setMinimumHeight(needed);
    }
};
} // namespace

QLabel* wrappingText(const QString& text, const QFont& font, const QColor& color,
                     Qt::Alignment alignment, QWidget* parent) {
    auto* label = new WrappingLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(alignment | Qt::AlignTop);
    // Without this QLabel would guess, and text that looks like markup would be rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// ---- buttons ----

void paintFocusRing(QPainter& p, const QRectF& r, qreal radius, bool dark, bool onBrand) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A pressed button paints at 0.75 opacity; the ring stays at full strength, and restore gives
    // the caller its painter back unchanged.
    p.setOpacity(1);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(onBrand ? QColor(Qt::white) : brandText(dark), 2));
    // A 2 px pen reaches 1 px to each side of its line, so insetting by 1 keeps the ring inside r;
    // the radius shrinks with it. For a 36 × 24 Toggle the ring takes the outer 2 px and the track
    // begins at 3.5.
    const QRectF ring = r.adjusted(1, 1, -1, -1);
    p.drawRoundedRect(ring, std::max<qreal>(0, radius - 1), std::max<qreal>(0, radius - 1));
    p.restore();
}

PillButton::PillButton(const QString& text, Kind kind, Size size, QWidget* parent)
    : QAbstractButton(parent), m_kind(kind) {
    setText(text);
    // Makes Qt repaint as the pointer enters and leaves, which the underMouse() colours in
    // paintEvent need.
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
    // Has to follow the switch, which would otherwise put the padding back: plain text starts
    // flush at the edge.
    if (kind == Kind::Plain) m_padH = 0, m_padV = 0;
    setFont(m_font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillButton::focusInEvent(QFocusEvent* e) {
    // Clicks leave the ring off; Tab, shortcuts and setFocus with another reason turn it on.
    m_focusRing = e->reason() != Qt::MouseFocusReason;
    QAbstractButton::focusInEvent(e);
}

// Repaints only: padding and font stay as they are, also when the kind becomes or stops being
// Plain.
void PillButton::setKind(Kind kind) {
    m_kind = kind;
    update();
}

void PillButton::setTone(const Style::Tone& tone) {
    m_tone = tone;
    update();
}

// Used for Plain alone, while the accent is off and the button is not hovered.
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
    // The symbol is fm.height() - 2 wide with 6 px before the text: at height 16 that is 14 + 6 =
    // 20, or 14 without text. paintEvent repeats the sum and has to match.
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
    // Half a pixel in, so the 1 px border line of Bordered falls on whole pixels and is not cut at
    // the edge.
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
        // Hover adds to the alpha alone: 38 becomes 50 on dark, 14 becomes 26 on light.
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
        // The accent wins over a set text colour, and hovering wins over both.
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
    // With 10 px padding, 50 px of text and a 20 px symbol part, the hint is 90: contentWidth is
    // 70, x is 10, and the text runs from 30 to 80. Squeezed to 60, contentWidth is 40 and the
    // text has 20 to fit in.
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
    // A Plain button with a symbol alone has a shape to ring and takes the last branch.
    if (m_kind == Kind::Plain && !text().isEmpty()) {
        // Text alone has no edge to ring: it is underlined, 2 px, in the focus colour.
        p.setOpacity(1);
        // x moved past the symbol above; taking symbolWidth off again starts the line under the
        // symbol.
        p.fillRect(QRectF(x - symbolWidth, height() - 2, contentWidth, 2), brandText(scheme.dark));
    } else if (m_kind == Kind::Prominent) {
        // Drawn within the fill, so it is white: brand colour on brand colour would not show.
        paintFocusRing(p, r.adjusted(2, 2, -2, -2), m_radius - 2, scheme.dark, true);
    } else {
        paintFocusRing(p, r, m_radius, scheme.dark);
    }
}

PillButton* prominentButton(const QString& text, QWidget* parent) {
    auto* b = new PillButton(text, PillButton::Kind::Prominent, PillButton::Size::Large, parent);
    // 14 is the side padding of Size::Large, so the label has 200 px, grown with the text: 228 in
    // all at scale 1, 278 at 1.25.
    b->setFixedWidth(Style::grown(200) + 2 * 14);
    return b;
}

PillButton* linkButton(const QString& text, QWidget* parent) {
    auto* b = new PillButton(text, PillButton::Kind::Plain, PillButton::Size::Regular, parent);
    b->setLabelFont(Style::callout());
    b->setAccent(true);
    return b;
}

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
    const QRectF track = QRectF(rect()).adjusted(ringMargin + 0.5, ringMargin + 0.5,
                                                 -ringMargin - 0.5, -ringMargin - 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? brand() : (dark ? QColor(255, 255, 255, 50) : QColor(0, 0, 0, 40)));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    // 2 px are left between knob and track: on the 29 × 17 track d is 13, and x moves from 5.5 to
    // 17.5.
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = palette().color(QPalette::WindowText);
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        QColor c = base;
        // Adding 12 keeps the remainder from going negative. At m_step 1, spoke 1 gets 0 and alpha
        // 0.15, while spoke 0 gets 11 and alpha 1.
        c.setAlphaF(0.15f + 0.85f * float((i + 12 - m_step) % 12) / 11.0f);
        p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        p.rotate(30);
    }
}

void Spinner::showEvent(QShowEvent*) {
    m_timer.start();
}
void Spinner::hideEvent(QHideEvent*) {
    m_timer.stop();
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Style::tone(Style::paletteIsDark()).separator);
}

void paintTint(QWidget* w, qreal radius) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = brand();
    c.setAlphaF(0.08f);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(w->rect()), radius, radius);
}

// ---- LevelBar and MeterRows ----

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation.setDuration(100);
    m_animation.setEasingCurve(QEasingCurve::Linear);
    // Each step of the animation writes m_shown, the fraction fillWidth paints; m_level holds the
    // target.
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_shown = v.toDouble();
        update();
    });
}

void LevelBar::setLevel(double level) {
    // NaN or infinity counts as silence, before it reaches lround or the animation.
    if (!std::isfinite(level)) level = 0;
    m_level = level;
    const int percent = int(std::lround(std::clamp(level, 0.0, 1.0) * 100));
    // A screen reader hears a changed percentage at most once a second. After 42 is told, 55
    // arriving 300 ms later is dropped, not queued; a later call tells its own value.
    if (QAccessible::isActive() && percent != m_toldPercent &&
        (!m_told.isValid() || m_told.elapsed() >= 1000)) {
        m_toldPercent = percent;
        m_told.start();
        QAccessibleValueChangeEvent event(this, percent);
        QAccessible::updateAccessibility(&event);
    }
    m_animation.stop();
    if (!isVisible()) { // nothing to animate on a hidden bar
        m_shown = level;
        return;
    }
    // The new run starts where the old one stands: halfway from 0 to 0.8 the bar shows 0.4, and a
    // new level of 0.2 runs from 0.4 down to 0.2.
    m_animation.setStartValue(m_shown);
    m_animation.setEndValue(level);
    m_animation.start();
}

double LevelBar::fillWidth() const {
    // At least 4 px, so a silent bar still shows a stub: at 100 px wide, 0.02 gives 4 and 0.5
    // gives 50.
    return std::max(4.0, std::max(0.0, m_shown) * width());
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    p.setBrush(Style::tone(dark).fill.darker(dark ? 100 : 130));
    p.drawRoundedRect(QRectF(rect()), 3, 3);
    p.setBrush(brand());
    p.drawRoundedRect(QRectF(0, 0, fillWidth(), height()), 3, 3);
}

MeterRows::MeterRows(Meter& meter, QWidget* parent) : QWidget(parent), m_meter(meter) {
    vbox(this, 6);
    // The order of the two rows fixes the labels: m_labels[0] is the microphone's, m_labels[1] the
    // system's, and setSystemLabel counts on it.
    row(tx("麦克风", "Microphone"), m_micBar);
    m_systemRow = row(QString(), m_systemBar);
    // Puts in the default label and accessible name, and fits the width for both labels.
    setSystemLabel(QString());
    m_micBar->setObjectName(QStringLiteral("micBar"));
    m_systemBar->setObjectName(QStringLiteral("systemBar"));
    m_micBar->setAccessibleName(m_labels[0]->text());
    setTone(Style::tone(Style::paletteIsDark()));
    connect(&meter, &Meter::changed, this, &MeterRows::refresh);
    refresh();
}

QWidget* MeterRows::row(const QString& label, LevelBar*& bar) {
    auto* w = new QWidget(this);
    auto* h = hbox(w, 8);
    auto* text = new TextBlock(Style::caption(), {}, 1, w);
    text->setText(label);
    m_labels.append(text);
    // bar is the caller's member, set here; stretch 1 below gives it the width the label leaves.
    bar = new LevelBar(w);
    h->addWidget(text, 0, Qt::AlignVCenter);
    h->addWidget(bar, 1, Qt::AlignVCenter);
    layout()->addWidget(w);
    return w;
}

void MeterRows::setSystemLabel(const QString& label) {
    const QString text = label.isEmpty() ? tx("电脑声音", "Computer audio") : label;
    if (m_labels[1]->text() == text) return;
    m_labels[1]->setText(text);
    m_systemBar->setAccessibleName(text);
    fitLabels();
}

void MeterRows::fitLabels() {
    // 64 wide, or wider where the system font would cut a label off.
    int labelWidth = 64;
    for (TextBlock* label : std::as_const(m_labels))
        labelWidth = std::max(labelWidth, Style::textWidth(Style::caption(), label->text()));
    // The cap comes last and wins, so a longer label is elided. Labels 52 and 90 px wide both get
    // 90 under a cap that allows it, and the bars start in line.
    labelWidth = std::min(labelWidth, Style::grown(maxLabelWidth));
    for (TextBlock* label : std::as_const(m_labels))
        label->setFixedWidth(labelWidth);
}

void MeterRows::setTone(const Style::Tone& tone) {
    for (TextBlock* label : std::as_const(m_labels))
        label->setColor(tone.secondary);
}

void MeterRows::refresh() {
    m_micBar->setLevel(m_meter.mic);
    // The row is shown before its level is set, as setLevel animates only a visible bar; without a
    // system level the row goes and its bar keeps the last value.
    m_systemRow->setHidden(!m_meter.system);
    if (m_meter.system) m_systemBar->setLevel(*m_meter.system);
}
