/*
 * Forwards to Installed's slot; references taken before setShared() still name the earlier object.
 */
#include "platform/Notifications.h"

#include "platform/Installed.h"

Notifications& Notifications::shared() { return Installed<Notifications>::get(); }

void Notifications::setShared(Notifications* notifications) { Installed<Notifications>::set(notifications); }
