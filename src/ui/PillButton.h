#pragma once

#include "ui/Style.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <optional>

// A button drawn in one of the platform's styles: prominent (filled with the tint, white
// text), bordered (a light fill) or plain (text only). The whole rectangle takes clicks; while
// pressed it is drawn at 0.75 opacity, while disabled at 0.4. Focus from the keyboard (not
// from a click) shows a ring; a plain button is underlined instead. Main thread.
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

// Gives the keyboard focus to the first prominent button shown in root, else its first button
// shown, else root itself.
void focusMainAction(QWidget* root);
