#pragma once

#include <QMargins>
#include <QPointer>

class QHBoxLayout;
class QLayout;
class QVBoxLayout;
class QWidget;

// The helpers that lay out the small painted controls the panel, the cards and the onboarding
// are built from. Main thread.

// A row or column layout on w (nullptr: a layout to nest), with spacing and margins.
QHBoxLayout* hbox(QWidget* w, int spacing, QMargins margins = {});
QVBoxLayout* vbox(QWidget* w, int spacing, QMargins margins = {});

// Fixes w's size to width and the height its layout needs at that width.
void fixToWidth(QWidget* w, int width);

// Puts fresh into layout in place of the widget current holds (if any), and holds fresh. The
// old widget is hidden at once and deleted on a later turn: it may be inside its own handler.
void replaceContent(QLayout* layout, QPointer<QWidget>& current, QWidget* fresh);
