/*
 * Shows one Style::symbol picture, fetched afresh on each paint.
 */
#include "ui/SymbolView.h"

#include "ui/Style.h"

#include <QPainter>

SymbolView::SymbolView(QString name, QColor color, int size, QWidget* parent)
    : QWidget(parent), m_name(std::move(name)), m_color(std::move(color)), m_size(size) {
    setFixedSize(size, size);
}

void SymbolView::set(QString name, QColor color) {
    m_name = std::move(name);
    m_color = std::move(color);
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Asked with the ratio at paint time, so the picture has one pixel per device pixel.
    p.drawPixmap(0, 0, Style::symbol(m_name, m_color, m_size, devicePixelRatioF()));
}
