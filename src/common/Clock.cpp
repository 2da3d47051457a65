#include "common/Clock.h"

#include <QCoroTimer>

namespace {
Clock systemClock;
Clock* current = &systemClock;

const QDateTime& referenceDate() {
    static const QDateTime ref(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return ref;
}
} // namespace

QCoro::Task<> Clock::sleep(std::chrono::milliseconds d) { co_await QCoro::sleepFor(d); }

Clock& Clock::instance() { return *current; }

void Clock::setInstance(Clock* clock) { current = clock ? clock : &systemClock; }

double referenceSeconds(const QDateTime& t) {
    return double(referenceDate().msecsTo(t)) / 1000.0;
}

QDateTime fromReferenceSeconds(double seconds) {
    return referenceDate().addMSecs(qint64(seconds * 1000.0));
}
