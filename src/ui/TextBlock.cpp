/*
 * Paints text wrapped, cut and elided by its own rules. shownLines turns the text and a width into
 * the lines to show, and heightForWidth, sizeHint and paintEvent go through it, so the height
 * asked for matches what is painted at that width. Setters that can change the wrapping call
 * updateGeometry before update; a colour change only repaints.
 */
#include "ui/TextBlock.h"

#include "ui/Accessible.h"
#include "ui/Style.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>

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

// index counts UTF-16 units of the current text. setText leaves it as it is, so a text whose kept
// part starts elsewhere needs a new index.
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
        // A joiner between the two halves of a surrogate pair would split the character. With from
        // 1, "ab c" becomes a, joiner, b, joiner, no-break space, joiner, c.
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
    text.replace(u'\n', QChar::LineSeparator);
    // One line never wraps: simplified() turns line breaks into spaces, and the text goes in
    // without joiners.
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
        // With m_maxLines 2 this is reached at the second line, when lines holds one; simplified()
        // also folds later line breaks into spaces.
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1) {
            // The last allowed line takes the rest of the text, elided.
            const QString rest = text.mid(line.textStart()).simplified();
            lines.append(fm.elidedText(rest, Qt::ElideRight, std::max(1, width)));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    if (m_keepTogetherFrom >= 0) {
        for (QString& line : lines)
            line.remove(wordJoiner).replace(QChar(QChar::Nbsp), u' ');
    }
    return lines;
}

int TextBlock::heightForWidth(int width) const {
    const QFontMetrics fm(m_font);
    // Empty text has no lines but still takes the height of one, so the first line to arrive does
    // not change the height.
    return int(std::max<qsizetype>(1, shownLines(width).size())) * fm.lineSpacing();
}

QSize TextBlock::sizeHint() const {
    const int natural = Style::textWidth(m_font, m_text.simplified());
    // A wrapping text 500 px long asks for 288 and the height it needs there; a short one asks
    // just for its own width.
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
