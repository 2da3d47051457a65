#pragma once

#include <QAccessible>

class QWidget;

// What screen readers are told of the custom-painted views: text blocks as labels with their
// whole text, level bars as value indicators, and roles for windows and cards that Qt would
// only call fillers. Main thread.
namespace Accessible {

// Keeps Qt's AT-SPI bridge on from the start. Qt reads whether a screen reader runs only
// once, when the application starts: without this, a screen reader started after an autostarted
// Tavelko would never see it. Call before the QApplication is made.
void enableBridge();

// Installs the interfaces of the custom widgets; every view calls it, the first call counts.
void install();

// The role a screen reader is told for w, in place of the one Qt gives its class.
void setRole(QWidget* w, QAccessible::Role role);

// Tells a screen reader that w's name changed (when one listens).
void nameChanged(QWidget* w);

} // namespace Accessible
