#pragma once

#include "common/Installed.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// The offer card: a meeting started; record it or skip it.
struct AskCard {
    QString name;
    std::function<void()> onRecord;
    std::function<void()> onSkip;
    // Said under the offer: the disk has little room for a recording.
    std::optional<QString> warning;
};

// The countdown card: the meeting ended; the recording stops at the deadline.
struct EndingCard {
    QString name;
    QDateTime deadline;
    std::function<void()> onStop;
    std::function<void()> onKeep;
};

using Card = std::variant<AskCard, EndingCard>;

// The steps of the onboarding window, in order.
enum class OnboardingStep { welcome, check, done };

// What the application state asks of the user interface. The UI library installs the real
// presenter at start-up; without one (diagnostic modes) requests are dropped. Main thread only.
class Presenter : public InstalledService<Presenter> {
  public:
    virtual ~Presenter() = default;

    // Shows one floating card, replacing any card shown.
    virtual void showCard(const Card&) {}
    virtual void hideCard() {}
    // Shows the onboarding window on step, replacing what it showed.
    virtual void showOnboarding(OnboardingStep step = OnboardingStep::welcome) { (void)step; }

    static std::unique_ptr<Presenter> createDefault() { return std::make_unique<Presenter>(); }
};
