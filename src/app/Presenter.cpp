/*
 * Holds a non-owning pointer to the current presenter; null restores the do-nothing fallback.
 */
#include "app/Presenter.h"

namespace {
Presenter fallback;
Presenter* current = &fallback;
} // namespace

Presenter& Presenter::shared() { return *current; }
void Presenter::setShared(Presenter* presenter) { current = presenter ? presenter : &fallback; }
