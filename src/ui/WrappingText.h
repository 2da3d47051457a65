#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// Wrapping text, centred or leading, in font and colour (invalid: the window text colour).
// Main thread.
QLabel* wrappingText(const QString& text, const QFont& font, const QColor& color,
                     Qt::Alignment alignment, QWidget* parent);
