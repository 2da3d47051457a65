#pragma once

#include "ui/Style.h"
#include "ui/TextBlock.h"

#include <QList>
#include <QString>
#include <QWidget>

class LevelBar;
class Meter;

// The microphone row and, while the meter has a system level, the computer-audio row. Main thread.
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
