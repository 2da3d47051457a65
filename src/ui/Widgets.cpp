#include "ui/Widgets.h"

#include "ui/Brand.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFontMetricsF>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

namespace Style {

QFont body() {
    return QApplication::font();
}

namespace {
QFont scaled(qreal factor, QFont::Weight weight) {
    QFont font = body();
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(9, int(std::lround(font.pixelSize() * factor))));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}
} // namespace

// Relative sizes of the text styles against the body text (13 points): headline 13 bold,
// callout 12, caption 11 (a notch above the original 10: Chinese text at that size is hard to
// read on Linux's rendering).
QFont headline() {
    return scaled(1.0, QFont::DemiBold);
}
QFont callout(QFont::Weight weight) {
    return scaled(12.0 / 13.0, weight);
}
QFont caption(QFont::Weight weight) {
    return scaled(11.0 / 13.0, weight);
}

QFont monospacedDigits(QFont font) {
    // The common sans fonts' digits already share one width (tabular by default), which is
    // what matters here; Qt 6.4 has no switch for the OpenType feature.
    return font;
}

Tone tone(bool dark) {
    if (dark)
        return {true,
                QColor(255, 255, 255, 230),
                QColor(255, 255, 255, 140),
                QColor(255, 255, 255, 30),
                QColor(255, 255, 255, 40),
                QColor(44, 44, 46, 245)};
    return {false,
            QColor(0, 0, 0, 222),
            QColor(0, 0, 0, 128),
            QColor(0, 0, 0, 18),
            QColor(0, 0, 0, 38),
            QColor(246, 246, 246, 245)};
}

bool paletteIsDark() {
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool desktopPrefersDark() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // A short wait: the portal answers at once when present, and the bus answers at once when
    // it is not; only a stuck portal costs the whole timeout.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 300);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        QVariant v = reply.arguments().first();
        // The value comes wrapped in one or two variants.
        while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
            v = v.value<QDBusVariant>().variant();
        bool ok = false;
        const uint scheme = v.toUInt(&ok);
        if (ok && scheme == 1) return true;
        if (ok && scheme == 2) return false;
    }
    return paletteIsDark();
}

} // namespace Style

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

void drawSymbol(QPainter& p, const QString& name, const QColor& color, qreal s) {
    p.setRenderHint(QPainter::Antialiasing);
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
    }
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
        // Symbolic theme icons are one colour; recolour them to the wanted one.
        p.drawPixmap(QRect(0, 0, size, size),
                     QIcon::fromTheme(QLatin1String(theme)).pixmap(size, dpr));
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRect(0, 0, size, size), color);
    } else {
        drawSymbol(p, name, color, size);
    }
    return pixmap;
}

SymbolView::SymbolView(QString name, QColor color, int size, QWidget* parent)
    : QWidget(parent), m_name(std::move(name)), m_color(std::move(color)), m_size(size) {
    setFixedSize(size, size);
}

void SymbolView::setColor(const QColor& color) {
    m_color = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, symbol(m_name, m_color, m_size, devicePixelRatioF()));
}

// ---- text ----

TextBlock::TextBlock(const QFont& font, QColor color, int maxLines, QWidget* parent)
    : QWidget(parent), m_font(font), m_color(std::move(color)), m_maxLines(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(maxLines != 1);
    setSizePolicy(policy);
}

void TextBlock::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    updateGeometry();
    update();
}

void TextBlock::setColor(const QColor& color) {
    m_color = color;
    update();
}

QStringList TextBlock::shownLines(int width) const {
    if (m_text.isEmpty()) return {};
    const QFontMetricsF fm(m_font);
    QString text = m_text;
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
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1) {
            // The last allowed line takes the rest of the text, elided.
            const QString rest = text.mid(line.textStart()).simplified();
            lines.append(fm.elidedText(rest, Qt::ElideRight, std::max(1, width)));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int TextBlock::heightForWidth(int width) const {
    const QFontMetrics fm(m_font);
    return int(std::max<qsizetype>(1, shownLines(width).size())) * fm.lineSpacing();
}

QSize TextBlock::sizeHint() const {
    const int natural = textWidth(m_font, m_text.simplified());
    const int width = m_maxLines == 1 ? natural : std::min(natural, 288);
    return {width, heightForWidth(width)};
}

QSize TextBlock::minimumSizeHint() const {
    const QFontMetrics fm(m_font);
    return {std::min(sizeHint().width(), 24), fm.lineSpacing()};
}

void TextBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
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

// ---- buttons ----

int textWidth(const QFont& font, const QString& text) {
    return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
}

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
    if (kind == Kind::Plain) m_padH = 0, m_padV = 0;
    setFont(m_font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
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
    int w = textWidth(m_font, text()) + 2 * m_padH;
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
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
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
        QColor fill = m_tone.dark ? QColor(255, 255, 255, 38) : QColor(0, 0, 0, 14);
        if (underMouse() && isEnabled() && !isDown()) fill.setAlpha(fill.alpha() + 12);
        p.setPen(QPen(m_tone.dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26), 1));
        p.setBrush(fill);
        p.drawRoundedRect(r, m_radius, m_radius);
        textColor = m_tone.primary;
        break;
    }
    case Kind::Filled: {
        QColor fill = m_tone.dark ? QColor(255, 255, 255, 34) : QColor(0, 0, 0, 20);
        if (underMouse() && isEnabled() && !isDown()) fill.setAlpha(fill.alpha() + 12);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, m_radius, m_radius);
        textColor = m_tone.primary;
        break;
    }
    case Kind::Plain:
        textColor = m_textColor.isValid() ? m_textColor : m_tone.secondary;
        if (underMouse() && isEnabled() && !isDown()) textColor = m_tone.primary;
        break;
    }
    p.setFont(m_font);
    p.setPen(textColor);
    const QFontMetrics fm(m_font);
    const int textWidth = ::textWidth(m_font, text());
    const int symbolWidth = m_symbol.isEmpty() ? 0 : fm.height() + (text().isEmpty() ? -2 : 4);
    const int contentWidth = std::min(textWidth + symbolWidth, width() - 2 * m_padH);
    int x = m_kind == Kind::Plain && !m_fullWidth ? 0 : (width() - contentWidth) / 2;
    if (!m_symbol.isEmpty()) {
        const int s = fm.height() - 2;
        p.drawPixmap(QPoint(x, (height() - s) / 2),
                     symbol(m_symbol, textColor, s, devicePixelRatioF()));
        x += symbolWidth;
    }
    p.drawText(QRect(x, 0, contentWidth - symbolWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(text(), Qt::ElideRight, contentWidth - symbolWidth + 1));
}

Toggle::Toggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Toggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.4);
    const bool dark = Style::paletteIsDark();
    const QRectF track(0.5, 0.5, width() - 1.0, height() - 1.0);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? brand() : (dark ? QColor(255, 255, 255, 50) : QColor(0, 0, 0, 40)));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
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
