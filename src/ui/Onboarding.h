#pragma once

#include "app/Presenter.h"

#include <QCheckBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class AppState;
class Check;
class PillButton;
class QLabel;

// The first step: sign in. Watches the token: when it appears while this step is shown (the
// sign-in completed in the browser), moves on by itself; a token already present when the
// step is made does not count.
class Welcome final : public QWidget {
    Q_OBJECT
  public:
    Welcome(AppState& state, std::function<void()> next, QWidget* parent = nullptr);

  private:
    void refresh();

    AppState& m_state;
    std::function<void()> m_next;
    bool m_hadToken = false;
    QWidget* m_signedIn = nullptr;
    QLabel* m_signedInText = nullptr;
    QWidget* m_signedOut = nullptr;
    PillButton* m_signIn = nullptr;
    QLabel* m_signInHint = nullptr;
};

// The last step: tips and the open-at-login choice, initially checked.
class Done final : public QWidget {
    Q_OBJECT
  public:
    Done(AppState& state, std::function<void()> onFinish, QWidget* parent = nullptr);
    QCheckBox* atLogin() const { return m_atLogin; }
    // "Done": changes the login item only when the box differs from its state, then finishes.
    void finish();

  private:
    AppState& m_state;
    std::function<void()> m_onFinish;
    QCheckBox* m_atLogin = nullptr;
};

// The onboarding window's content: the current step over a row of three dots. Steps only go
// forward. 460 × 440. Main thread.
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

  private:
    AppState& m_state;
    Step m_step;
    std::function<void()> m_onFinish;
    QPointer<QWidget> m_content;
    class QVBoxLayout* m_contentBox = nullptr;
    QWidget* m_dots = nullptr;
};

// The onboarding window: made by the first show, centred then, and reused; each show puts a
// fresh view on the given step into it. Closing the window only hides it. Main thread.
class Onboarding final : public QObject {
    Q_OBJECT
  public:
    Onboarding();
    ~Onboarding() override;
    // Made on first use, kept for the life of the process.
    static Onboarding& shared();

    void show(OnboardingStep step);
    // Whether the running application folder lies in an Applications folder.
    static bool installedProperly();

    QWidget* window() const { return m_window; }
    OnboardingView* view() const { return m_view; }

  private:
    void finish();

    QPointer<QWidget> m_window;
    QPointer<OnboardingView> m_view;
};
