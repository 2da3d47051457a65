/*
 * Backs the clock's wait with a Qt timer and converts dates to and from seconds around one shared
 * UTC reference.
 */
#include "common/Clock.h"

#include <QCoroTimer>

namespace {
const QDateTime& referenceDate() {
    static const QDateTime ref(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return ref;
}
} // namespace

QCoro::Task<> Clock::sleep(std::chrono::milliseconds d) {
    co_await QCoro::sleepFor(d);
}

// Dates before the reference give negative values; milliseconds are the finest step.
double referenceSeconds(const QDateTime& t) {
    return double(referenceDate().msecsTo(t)) / 1000.0;
}

QDateTime fromReferenceSeconds(double seconds) {
    return referenceDate().addMSecs(qint64(seconds * 1000.0));
}
