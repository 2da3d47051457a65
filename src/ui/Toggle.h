#pragma once

#include <QAbstractButton>

// An on/off switch, small control size, tinted with the brand colour when on; a margin
// around the 30 × 18 track holds the focus ring. Main thread.
class Toggle final : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Toggle(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {30 + 2 * ringMargin, 18 + 2 * ringMargin}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent* e) override;

  private:
    static constexpr int ringMargin = 3;
    bool m_focusRing = false;
};
