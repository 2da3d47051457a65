#include "audio/Level.h"

float Level::of(const float*, std::size_t, int) { return 0.0f; }
