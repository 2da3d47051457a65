#pragma once

#include <QString>

// What the application state asks of the user interface. The UI library installs the real
// presenter at start-up; without one (diagnostic modes, tests) requests go to a presenter that
// only remembers the last of them. Main thread only.
class Presenter {
public:
    virtual ~Presenter() = default;

    virtual void showOnboarding() { ++onboardingShown; }

    int onboardingShown = 0;

    static Presenter& shared();
    // Not owned; nullptr returns to the recording presenter.
    static void setShared(Presenter* presenter);
};
