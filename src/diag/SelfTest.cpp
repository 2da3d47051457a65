#include "diag/Modes.h"

QCoro::Task<int> Diag::selfTest(QStringList args) {
    Q_UNUSED(args);
    co_return notAvailable("--selftest");
}
