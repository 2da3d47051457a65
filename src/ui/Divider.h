#pragma once

#include <QWidget>

// A one-pixel separator line across the full width. Main thread.
class Divider final : public QWidget {
    Q_OBJECT
  public:
    explicit Divider(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};
