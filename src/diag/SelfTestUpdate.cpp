#include "diag/Modes.h"

QCoro::Task<int> Diag::selfTestUpdate(QStringList args) {
    Q_UNUSED(args);
    co_return notAvailable("--selftest-update");
}
