#include "update/Updater.h"

Updater& Updater::shared() {
    static Updater* instance = new Updater; // lives until the process ends
    return *instance;
}
