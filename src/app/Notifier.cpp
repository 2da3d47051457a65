#include "app/Notifier.h"

void Notifier::setup() {}
