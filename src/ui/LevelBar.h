#pragma once

#include <QElapsedTimer>
#include <QVariantAnimation>
#include <QWidget>

// One live level bar: a capsule track and a brand-coloured fill of level × track width, at
// least 4 px, not clipped to the track. A change animates linearly over 0.1 s. A screen
// reader reads it as a value from 0 to 100 and hears of changes at most once a second. Main thread.
class LevelBar final : public QWidget {
    Q_OBJECT
  public:
    explicit LevelBar(QWidget* parent = nullptr);
    void setLevel(double level);
    double level() const { return m_level; }
    double shownLevel() const { return m_shown; }
    double fillWidth() const;
    QSize sizeHint() const override { return {120, 6}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QVariantAnimation m_animation;
    double m_level = 0;
    double m_shown = 0;
    int m_toldPercent = -1;
    QElapsedTimer m_told; // since a screen reader was last told the value
};
