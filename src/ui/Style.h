#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QString>

// The look every view shares: text styles, the colours of the light and dark schemes, and the
// symbols. Main thread.
namespace Style {

// The system font's text styles, by size relative to the application font and weight.
QFont body();
QFont headline();
QFont callout(QFont::Weight weight = QFont::Normal);
QFont caption(QFont::Weight weight = QFont::Normal);
// The larger, bold title styles: 17 and 15 against the 13 of body text.
QFont title2();
QFont title3();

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
// A palette of the scheme for the whole application, for where the desktop gives none (the
// pictures of --snapshot).
QPalette palette(bool dark);
// Warning text (the orange of the warning symbols), dark enough to read on light.
QColor warningText(bool dark);
// The scheme of the application palette: dark when its window colour is dark.
bool paletteIsDark();
// The secondary text colour of the application palette's scheme.
QColor secondary();
// The desktop's preference as last heard (Desktop::prefersDark), else the palette's scheme.
// Never waits.
bool desktopPrefersDark();

// How much larger the body text is than the 10 points at 96 dpi the views were laid out for
// (1 up to a tenth larger): views of fixed width grow by it, so large text wraps instead of
// being cut off.
qreal textScale();
// A width laid out for 10-point text, grown by textScale().
int grown(int width);

// The width text needs in font, rounded up, with a pixel to spare.
int textWidth(const QFont& font, const QString& text);

// A symbol by its design name, size × size, in color: "xmark", "mic.fill",
// "arrow.down.circle.fill", "exclamationmark.circle" and "arrow.up.right" come from the icon
// theme when it has a counterpart; those and "checkmark.circle.fill", "xmark.circle.fill",
// "exclamationmark.triangle", "bell", "stop.circle", "doc.text" and "menubar.rectangle" are
// drawn otherwise. An unknown name gives an empty picture.
QPixmap symbol(const QString& name, const QColor& color, int size, qreal devicePixelRatio);

} // namespace Style
