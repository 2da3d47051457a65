#include "ui/WrappingText.h"

#include <QLabel>
#include <QResizeEvent>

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
    label->setTextFormat(Qt::PlainText);
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}
