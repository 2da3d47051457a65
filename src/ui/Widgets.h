#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

// Text styles and colours shared by the panel and the cards, and the small painted controls
// they are built from. Main thread.

namespace Style {
// The system font's text styles, by size relative to the application font and weight.
QFont body();
QFont headline();
QFont callout(QFont::Weight weight = QFont::Normal);
QFont caption(QFont::Weight weight = QFont::Normal);
// Digits of equal width, so a running time does not jump.
QFont monospacedDigits(QFont font);

// The colours of one scheme, light or dark.
struct Tone {
    bool dark = false;
    QColor primary;    // label text
    QColor secondary;  // secondary text
    QColor fill;       // the quaternary fill: tracks, plain button backgrounds
    QColor separator;  // dividers and card borders
    QColor background; // window or card material
};
Tone tone(bool dark);
// The scheme of the application palette: dark when its window colour is dark.
bool paletteIsDark();
// The desktop's preference: the settings portal's "color-scheme" when it answers, else the
// palette's lightness.
bool desktopPrefersDark();
} // namespace Style

// The width text needs in font, rounded up, with a pixel to spare.
int textWidth(const QFont& font, const QString& text);

// A symbol by its design name ("xmark", "mic.fill", "arrow.down.circle.fill",
// "exclamationmark.circle", "arrow.up.right"): the icon theme's counterpart when the theme has
// one, else drawn, in color.
QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio);

// A fixed-size symbol.
class SymbolView final : public QWidget {
    Q_OBJECT
  public:
    SymbolView(QString name, QColor color, int size, QWidget* parent = nullptr);
    void setColor(const QColor& color);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString m_name;
    QColor m_color;
    int m_size;
};

// Text that wraps to the width it is given, up to maxLines (0: as many as it needs), the last
// shown line elided when the text is longer. One line elides at the end or in the middle.
class TextBlock final : public QWidget {
    Q_OBJECT
  public:
    explicit TextBlock(const QFont& font, QColor color = {}, int maxLines = 0,
                       QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return m_text; }
    void setColor(const QColor& color);
    void setElideMiddle(bool middle) { m_elideMiddle = middle; }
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
};

// A button drawn in one of the platform's styles: prominent (filled with the tint, white
// text), bordered (a light fill) or plain (text only). The whole rectangle takes clicks; while
// pressed it is drawn at 0.75 opacity, while disabled at 0.4.
class PillButton : public QAbstractButton {
    Q_OBJECT
  public:
    // Filled: the quaternary fill without a border (the cards' secondary buttons).
    enum class Kind { Prominent, Bordered, Filled, Plain };
    enum class Size { Small, Regular, Large };
    PillButton(const QString& text, Kind kind, Size size, QWidget* parent = nullptr);

    void setKind(Kind kind);
    void setTone(const Style::Tone& tone);
    void setTextColor(const QColor& color); // plain buttons
    void setFullWidth(bool on);
    void setSymbol(const QString& name) {
        m_symbol = name;
        updateGeometry();
    }
    void setLabelFont(const QFont& font);
    void setPadding(int horizontal, int vertical);
    void setRadius(qreal radius) { m_radius = radius; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Kind m_kind;
    Style::Tone m_tone = Style::tone(false);
    QColor m_textColor;
    QString m_symbol;
    QFont m_font;
    int m_padH = 10, m_padV = 4;
    qreal m_radius = 6;
    bool m_fullWidth = false;
};

// An on/off switch, small control size, tinted with the brand colour when on.
class Toggle final : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Toggle(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {30, 18}; }

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A small circular progress indicator; it turns only while visible.
class Spinner final : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QTimer m_timer;
    int m_step = 0;
};

// A one-pixel separator line across the full width.
class Divider final : public QWidget {
    Q_OBJECT
  public:
    explicit Divider(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};
