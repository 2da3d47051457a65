#pragma once

#include <QWidget>
#include <functional>

class AppState;
class PillButton;
class QCheckBox;
class QLabel;
class QVBoxLayout;

// The steps of the onboarding window besides the setup test (Check.h): each builds its widgets
// once and reads the application state again on each of its changes. Main thread.
namespace OnboardingSteps {

// The first step: sign in. Watches the token: when it appears while this step is shown (the
// sign-in completed in the browser), moves on by itself; a token already present when the
// step is made does not count.
class Welcome final : public QWidget {
    Q_OBJECT
  public:
    Welcome(AppState& state, std::function<void()> next, QWidget* parent = nullptr);

  private:
    void buildIntro(QVBoxLayout* root);
    QWidget* buildSignedIn();
    QWidget* buildSignedOut();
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
    QVBoxLayout* tips();

    AppState& m_state;
    std::function<void()> m_onFinish;
    QCheckBox* m_atLogin = nullptr;
};

// A step's title: title 2, centred.
QLabel* centredTitle(const QString& text, QWidget* parent);

} // namespace OnboardingSteps
