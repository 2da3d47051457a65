/*
 * Gives access to the Autostart in use through Installed's per-type slot.
 */
#include "platform/Autostart.h"

#include "platform/Installed.h"

Autostart& Autostart::shared() { return Installed<Autostart>::get(); }

void Autostart::setShared(Autostart* autostart) { Installed<Autostart>::set(autostart); }
