#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

// Text that wraps to the width it is given, up to maxLines (0: as many as it needs), the last
// shown line elided when the text is longer. One line elides at the end or in the middle.
// Main thread.
class TextBlock final : public QWidget {
    Q_OBJECT
  public:
    explicit TextBlock(const QFont& font, QColor color = {}, int maxLines = 0,
                       QWidget* parent = nullptr);
    // announce: a screen reader is told of the new text; a running clock tells it only now
    // and then, not every second.
    void setText(const QString& text, bool announce = true);
    const QString& text() const { return m_text; }
    void setColor(const QColor& color);
    void setElideMiddle(bool middle) { m_elideMiddle = middle; }
    // Wrapping never breaks the text from index on, nor just before it: "Stopping in 01:55"
    // stays on one line. -1 lets every break happen.
    void setKeepTogetherFrom(qsizetype index);
    // The text as shown, lines joined by "\n" (tests).
    QStringList shownLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_maxLines != 1; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString m_text;
    QFont m_font;
    QColor m_color;
    int m_maxLines;
    bool m_elideMiddle = false;
    qsizetype m_keepTogetherFrom = -1;
};

// Wrapping text at the leading edge, in font and colour (invalid: the window text colour).
TextBlock* leadingText(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent);
