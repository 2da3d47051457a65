#include "diag/Modes.h"

QCoro::Task<int> Diag::snapshot(QStringList args) {
    Q_UNUSED(args);
    co_return notAvailable("--snapshot");
}
