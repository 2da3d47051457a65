/*
 * Hands out the SecretStore in use, building the platform's only when none is installed.
 */
#include "platform/SecretStore.h"

#include "platform/Installed.h"

SecretStore& SecretStore::shared() { return Installed<SecretStore>::get(); }

void SecretStore::setShared(SecretStore* store) { Installed<SecretStore>::set(store); }
