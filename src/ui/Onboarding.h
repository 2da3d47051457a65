#pragma once

#include "app/Presenter.h"
#include "ui/ReusedWindow.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class AppState;
class QVBoxLayout;
namespace OnboardingSteps {
class Dots;
}

// The onboarding window's content: the current step over a row of three dots. Steps only go
// forward. 460 × 440, wider for large text and taller where the step needs it; the window
// follows its size. Main thread.
class OnboardingView final : public QWidget {
    Q_OBJECT
  public:
    using Step = OnboardingStep;
    static constexpr int viewWidth = 460;
    static constexpr int viewHeight = 440;

    OnboardingView(AppState& state, Step step, std::function<void()> onFinish,
                   QWidget* parent = nullptr);

    Step step() const { return m_step; }
    // The current step's content: a Welcome, Check or Done.
    QWidget* content() const { return m_content; }
    void setStep(Step step);

  protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

  private:
    // Sizes the view (and its window) to its width and the height the step needs there.
    void fit();

    AppState& m_state;
    Step m_step;
    std::function<void()> m_onFinish;
    QPointer<QWidget> m_content;
    QVBoxLayout* m_contentBox = nullptr;
    OnboardingSteps::Dots* m_dots = nullptr;
    bool m_fitting = false;
};

// The onboarding window: made by the first show, centred then, and reused; each show puts a
// fresh view on the given step into it. Closing the window (also with Escape) only hides it.
// Main thread.
class Onboarding final : public QObject {
    Q_OBJECT
  public:
    Onboarding();
    ~Onboarding() override;

    void show(OnboardingStep step);
    // Whether the running application folder lies in an Applications folder.
    static bool installedProperly();

    QWidget* window() const { return m_window.window(); }
    OnboardingView* view() const { return static_cast<OnboardingView*>(m_window.content()); }

  private:
    void finish();

    ReusedWindow m_window;
};
