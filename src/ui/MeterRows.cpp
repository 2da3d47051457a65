/*
 * Shows a meter's levels as two labelled bars, kept current by its changed signal: refresh copies
 * the microphone level over and shows the computer row only while there is a system level. Both
 * rows come from row(), and the order of its two calls fixes the indexes into m_labels that the
 * other methods use. The labels share one width, so the bars start at the same x.
 */
#include "ui/MeterRows.h"

#include "audio/Meter.h"
#include "common/Text.h"
#include "ui/Layout.h"
#include "ui/LevelBar.h"

#include <QHBoxLayout>
#include <QLayout>
#include <algorithm>

MeterRows::MeterRows(Meter& meter, QWidget* parent) : QWidget(parent), m_meter(meter) {
    vbox(this, 6);
    row(tx("麦克风", "Microphone"), m_micBar);
    m_systemRow = row(QString(), m_systemBar);
    // Needs both rows in place: it reads m_labels[1], and its fitLabels sets the microphone
    // label's width too.
    setSystemLabel(QString());
    m_micBar->setObjectName(QStringLiteral("micBar"));
    m_systemBar->setObjectName(QStringLiteral("systemBar"));
    m_micBar->setAccessibleName(m_labels[0]->text());
    setTone(Style::tone(Style::paletteIsDark()));
    connect(&meter, &Meter::changed, this, &MeterRows::refresh);
    refresh();
}

QWidget* MeterRows::row(const QString& label, LevelBar*& bar) {
    auto* w = new QWidget(this);
    auto* h = hbox(w, 8);
    auto* text = new TextBlock(Style::caption(), {}, 1, w);
    text->setText(label);
    m_labels.append(text);
    bar = new LevelBar(w);
    h->addWidget(text, 0, Qt::AlignVCenter);
    h->addWidget(bar, 1, Qt::AlignVCenter);
    layout()->addWidget(w);
    return w;
}

void MeterRows::setSystemLabel(const QString& label) {
    const QString text = label.isEmpty() ? tx("电脑声音", "Computer audio") : label;
    if (m_labels[1]->text() == text) return;
    m_labels[1]->setText(text);
    m_systemBar->setAccessibleName(text);
    fitLabels();
}

void MeterRows::fitLabels() {
    // 64 wide, or wider where the system font would cut a label off.
    int labelWidth = 64;
    for (TextBlock* label : std::as_const(m_labels))
        labelWidth = std::max(labelWidth, Style::textWidth(Style::caption(), label->text()));
    // Where grown leaves 144 as it is, a text 200 wide is cut to 144, while one 100 wide sets both
    // labels to 100.
    labelWidth = std::min(labelWidth, Style::grown(maxLabelWidth));
    for (TextBlock* label : std::as_const(m_labels))
        label->setFixedWidth(labelWidth);
}

void MeterRows::setTone(const Style::Tone& tone) {
    for (TextBlock* label : std::as_const(m_labels))
        label->setColor(tone.secondary);
}

void MeterRows::refresh() {
    m_micBar->setLevel(m_meter.mic);
    m_systemRow->setHidden(!m_meter.system);
    if (m_meter.system) m_systemBar->setLevel(*m_meter.system);
}
