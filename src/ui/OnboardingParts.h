#pragma once

#include "ui/Widgets.h"

#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

class QVBoxLayout;

// Pieces the onboarding steps share: their larger text styles, their symbols and their three
// kinds of button. Main thread.
namespace OnboardingParts {

// The title styles: 17 and 15 against the 13 of body text, bold.
QFont title2();
QFont title3();

// The prominent button of a step: a label 200 wide, large, filled with the brand colour.
PillButton* prominentButton(const QString& text, QWidget* parent);
// A link-style button: brand-coloured text in the callout font.
PillButton* linkButton(const QString& text, QWidget* parent);
// Wrapping text at the leading edge, in font and colour (invalid: the window text colour).
TextBlock* leadingText(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent);
// Wrapping text, centred or leading, in font and colour (invalid: the window text colour).
QLabel* wrappingText(const QString& text, const QFont& font, const QColor& color,
                     Qt::Alignment alignment, QWidget* parent);

// A drawn symbol of fixed size: "checkmark.circle.fill", "xmark.circle.fill",
// "exclamationmark.triangle", "bell", "stop.circle", "doc.text", "menubar.rectangle".
class Glyph final : public QWidget {
    Q_OBJECT
  public:
    Glyph(QString name, QColor color, int size, QWidget* parent = nullptr);
    const QString& name() const { return m_name; }
    void set(QString name, QColor color) {
        m_name = std::move(name);
        m_color = std::move(color);
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString m_name;
    QColor m_color;
    int m_size;
};

// The secondary text colour of the current palette.
QColor secondary();
// A vertical layout on w without margins.
QVBoxLayout* column(QWidget* w, int spacing);

} // namespace OnboardingParts
