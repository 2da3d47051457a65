#pragma once

#include "ui/Style.h"

#include <QAbstractButton>
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

class Meter;
class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPainter;
class QVBoxLayout;

// The small painted controls the panel, the cards and the onboarding are built from, and the
// helpers that lay them out. Main thread.

// A row or column layout on w (nullptr: a layout to nest), with spacing and margins.
QHBoxLayout* hbox(QWidget* w, int spacing, QMargins margins = {});
QVBoxLayout* vbox(QWidget* w, int spacing, QMargins margins = {});

// Fixes w's size to width and the height its layout needs at that width.
void fixToWidth(QWidget* w, int width);

// Gives the keyboard focus to the first prominent button shown in root, else its first button
// shown, else root itself.
void focusMainAction(QWidget* root);

// Puts fresh into layout in place of the widget current holds (if any), and holds fresh. The
// old widget is hidden at once and deleted on a later turn: it may be inside its own handler.
void replaceContent(QLayout* layout, QPointer<QWidget>& current, QWidget* fresh);

// A top-level window made by make() on first use and kept until this object goes, showing one
// content widget at a time. make returns a parentless window with a layout.
class ReusedWindow final {
  public:
    explicit ReusedWindow(std::function<QWidget*()> make) : m_make(std::move(make)) {}
    ~ReusedWindow() { delete m_window; }
    ReusedWindow(const ReusedWindow&) = delete;
    ReusedWindow& operator=(const ReusedWindow&) = delete;

    // Makes the window when there is none yet, then puts content (owned from now on) in place
    // of the one shown. Returns whether the window was made by this call.
    bool setContent(QWidget* content);
    QWidget* window() const { return m_window; }
    QWidget* content() const { return m_content; }

  private:
    std::function<QWidget*()> m_make;
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_content;
};

// A fixed-size symbol (Style::symbol).
class SymbolView final : public QWidget {
    Q_OBJECT
  public:
    SymbolView(QString name, QColor color, int size, QWidget* parent = nullptr);
    const QString& name() const { return m_name; }
    void set(QString name, QColor color);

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
// Wrapping text, centred or leading, in font and colour (invalid: the window text colour).
QLabel* wrappingText(const QString& text, const QFont& font, const QColor& color,
                     Qt::Alignment alignment, QWidget* parent);

// The keyboard focus ring of the painted controls: 2 px around r in the scheme's focus colour
// (3:1 or better on the window and card backgrounds of both schemes), or white inside a
// control filled with the brand colour.
void paintFocusRing(QPainter& p, const QRectF& r, qreal radius, bool dark, bool onBrand = false);

// A button drawn in one of the platform's styles: prominent (filled with the tint, white
// text), bordered (a light fill) or plain (text only). The whole rectangle takes clicks; while
// pressed it is drawn at 0.75 opacity, while disabled at 0.4. Focus from the keyboard (not
// from a click) shows a ring; a plain button is underlined instead.
class PillButton : public QAbstractButton {
    Q_OBJECT
  public:
    // Filled: the quaternary fill without a border (the cards' secondary buttons).
    enum class Kind { Prominent, Bordered, Filled, Plain };
    enum class Size { Small, Regular, Large };
    PillButton(const QString& text, Kind kind, Size size, QWidget* parent = nullptr);

    void setKind(Kind kind);
    Kind kind() const { return m_kind; }
    void setTone(const Style::Tone& tone);
    void setTextColor(const QColor& color); // plain buttons
    // Plain buttons: text in the brand green of the button's scheme (links).
    void setAccent(bool on);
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
    void focusInEvent(QFocusEvent* e) override;

  private:
    Style::Tone tone() const;

    bool m_focusRing = false; // the focus came from the keyboard or the application

    Kind m_kind;
    std::optional<Style::Tone> m_tone; // none: the application palette's scheme
    QColor m_textColor;
    bool m_accent = false;
    QString m_symbol;
    QFont m_font;
    int m_padH = 10, m_padV = 4;
    qreal m_radius = 6;
    bool m_fullWidth = false;
};

// The prominent button of an onboarding step: a label 200 wide, large, filled with the brand
// colour.
PillButton* prominentButton(const QString& text, QWidget* parent);
// A link-style button: brand-coloured text in the callout font.
PillButton* linkButton(const QString& text, QWidget* parent);

// An on/off switch, small control size, tinted with the brand colour when on; a margin
// around the 30 × 18 track holds the focus ring.
class Toggle final : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Toggle(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {30 + 2 * ringMargin, 18 + 2 * ringMargin}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent* e) override;

  private:
    static constexpr int ringMargin = 3;
    bool m_focusRing = false;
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

// Fills rect of w with the brand colour at 0.08, in a rounded rectangle (radius 0: to the
// edges); for a paintEvent.
void paintTint(QWidget* w, qreal radius);

// A background of the brand colour at 0.08 (paintTint).
class Tinted final : public QWidget {
    Q_OBJECT
  public:
    Tinted(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override { paintTint(this, m_radius); }

  private:
    qreal m_radius;
};

// One live level bar: a capsule track and a brand-coloured fill of level × track width, at
// least 4 px, not clipped to the track. A change animates linearly over 0.1 s. A screen
// reader reads it as a value from 0 to 100 and hears of changes at most once a second.
class LevelBar final : public QWidget {
    Q_OBJECT
  public:
    explicit LevelBar(QWidget* parent = nullptr);
    void setLevel(double level);
    double level() const { return m_level; }
    double shownLevel() const { return m_shown; }
    double fillWidth() const;
    QSize sizeHint() const override { return {120, 6}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QVariantAnimation m_animation;
    double m_level = 0;
    double m_shown = 0;
    int m_toldPercent = -1;
    QElapsedTimer m_told; // since a screen reader was last told the value
};

// The microphone row and, while the meter has a system level, the computer-audio row.
class MeterRows final : public QWidget {
    Q_OBJECT
  public:
    // The labels are never wider than this (grown for large text): a longer one is cut short,
    // not the bars.
    static constexpr int maxLabelWidth = 144;

    explicit MeterRows(Meter& meter, QWidget* parent = nullptr);
    LevelBar* micBar() const { return m_micBar; }
    LevelBar* systemBar() const { return m_systemBar; }
    bool systemShown() const { return !m_systemRow->isHidden(); }
    const QString& systemLabel() const { return m_labels[1]->text(); }
    void setTone(const Style::Tone& tone);
    // The computer row's label; empty for the usual one ("Computer audio").
    void setSystemLabel(const QString& label);

  private:
    QWidget* row(const QString& label, LevelBar*& bar);
    void fitLabels();
    void refresh();

    Meter& m_meter;
    LevelBar* m_micBar = nullptr;
    LevelBar* m_systemBar = nullptr;
    QWidget* m_systemRow = nullptr;
    QList<TextBlock*> m_labels; // the microphone's, then the computer's
};
