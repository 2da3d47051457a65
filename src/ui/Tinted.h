#pragma once

#include <QWidget>

// Fills rect of w with the brand colour at 0.08, in a rounded rectangle (radius 0: to the
// edges); for a paintEvent.
void paintTint(QWidget* w, qreal radius);

// A background of the brand colour at 0.08 (paintTint). Main thread.
class Tinted final : public QWidget {
    Q_OBJECT
  public:
    Tinted(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override { paintTint(this, m_radius); }

  private:
    qreal m_radius;
};
