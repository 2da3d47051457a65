#include "diag/Modes.h"

QCoro::Task<int> Diag::selfTestFlow(QStringList args) {
    Q_UNUSED(args);
    co_return notAvailable("--selftest-flow");
}
