/*
 * Reports the named mode on stderr, not stdout, and returns a nonzero status.
 */
#include "diag/Modes.h"

#include <cstdio>

int Diag::notAvailable(const char* mode) {
    std::fprintf(stderr, "tavelko: %s is not available in this build yet\n", mode);
    return 2;
}
