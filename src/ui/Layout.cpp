#include "ui/Layout.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

QHBoxLayout* hbox(QWidget* w, int spacing, QMargins margins) {
    auto* l = new QHBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(margins);
    return l;
}

QVBoxLayout* vbox(QWidget* w, int spacing, QMargins margins) {
    auto* l = new QVBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(margins);
    return l;
}

void fixToWidth(QWidget* w, int width) {
    // A child shown, hidden or changed just now has only asked for a new layout of its own
    // (a posted request): until that runs, the child's part answers with its old height, and
    // a banner grown by a line would squeeze the rows below it into each other.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLayout* layout = w->layout();
    layout->activate();
    const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                              : layout->totalSizeHint().height();
    w->setFixedSize(width, h);
}

void replaceContent(QLayout* layout, QPointer<QWidget>& current, QWidget* fresh) {
    if (current) {
        current->hide();
        layout->removeWidget(current);
        current->deleteLater();
    }
    current = fresh;
    layout->addWidget(fresh);
}
