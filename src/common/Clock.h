#pragma once

#include "common/Installed.h"

#include <QCoroTask>
#include <QDateTime>
#include <chrono>
#include <memory>

// The source of wall-clock time and of waits. Everything time-driven asks the shared clock,
// so tests replace it with a clock they advance by hand instead of sleeping.
// Main thread only, except now(), which any thread may call on the system clock.
class Clock : public InstalledService<Clock> {
  public:
    virtual ~Clock() = default;

    virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }
    // Suspends the calling coroutine for d; a fake clock advances its time instead.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds d);

    static std::unique_ptr<Clock> createDefault() { return std::make_unique<Clock>(); }
};

// Seconds since 2001-01-01 00:00:00 UTC, the form dates take in stored lists.
double referenceSeconds(const QDateTime& t);
QDateTime fromReferenceSeconds(double seconds);
