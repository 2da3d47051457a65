#pragma once

#include <QTimer>
#include <QWidget>

// A small circular progress indicator; it turns only while visible. Main thread.
class Spinner final : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QTimer m_timer;
    int m_step = 0;
};
