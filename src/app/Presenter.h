#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <variant>

// The offer card: a meeting started; record it or skip it.
struct AskCard {
    QString name;
    std::function<void()> onRecord;
    std::function<void()> onSkip;
};

// The countdown card: the meeting ended; the recording stops at the deadline.
struct EndingCard {
    QString name;
    QDateTime deadline;
    std::function<void()> onStop;
    std::function<void()> onKeep;
};

using Card = std::variant<AskCard, EndingCard>;

// What the application state asks of the user interface. The UI library installs the real
// presenter at start-up; without one (diagnostic modes, tests) requests go to this base, which
// only remembers them. Main thread only.
class Presenter {
public:
    virtual ~Presenter() = default;

    // Shows one floating card, replacing any card shown.
    virtual void showCard(const Card& card) { shownCard = card; }
    virtual void hideCard() { shownCard.reset(); }
    virtual void showOnboarding() { ++onboardingShown; }

    std::optional<Card> shownCard;
    int onboardingShown = 0;

    static Presenter& shared();
    // Not owned; nullptr returns to the recording presenter.
    static void setShared(Presenter* presenter);
};
