#include "diag/Modes.h"

int Diag::micApps(const QStringList& args) {
    Q_UNUSED(args);
    return notAvailable("--mic-apps");
}
