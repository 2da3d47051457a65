#pragma once

#include "platform/WindowHints.h"
#include "platform/linux/SwaySession.h"

// A Wayland compositor places and stacks every window itself and tells a client nothing of
// the others: what is left is activation with a launcher's token, and what sway says over its
// own socket (its bar's colour). Main thread.
class WaylandWindowHints final : public WindowHints {
  public:
    void activate(QWindow* window, const QByteArray& token) override;
    void keepOutOfTaskbar(WId) override {}
    // sway shows a new window of its own accord only where it is managed and floating.
    bool unmanagedTakesFocus() const override { return !m_sway.running(); }
    void takeFocus(QWindow* window) override;
    void place(QWindow*, QPoint) override {}
    bool compositorPresent() const override { return true; }
    QRect workArea(const QRect&) const override { return {}; }
    std::optional<QRect> focusedArea() const override { return std::nullopt; }
    QColor trayBackground() const override { return m_sway.barBackground(); }
    void onTrayBackgroundChanged(QObject* context, std::function<void()> changed) override;

  private:
    SwaySession m_sway;
};
