/*
 * Reads and replaces the CaptureClients in use; the caller keeps ownership of a replacement.
 */
#include "platform/CaptureClients.h"

#include "platform/Installed.h"

CaptureClients& CaptureClients::shared() { return Installed<CaptureClients>::get(); }

void CaptureClients::setShared(CaptureClients* clients) { Installed<CaptureClients>::set(clients); }
