#pragma once
// The environment the stand-in patch tool reads: where it logs its runs and how it misbehaves on request
// (an exit status, a signal, a flood of output, a gate to wait at, a corrupted result).

#include <cstdlib>

namespace ulvenard::testing {

inline constexpr const char* STAND_IN_BUTLER_VARIABLES[] = {
    "STAND_IN_BUTLER_LOG_DIR", "STAND_IN_BUTLER_EXIT", "STAND_IN_BUTLER_SIGNAL",
    "STAND_IN_BUTLER_FLOOD",   "STAND_IN_BUTLER_GATE", "STAND_IN_BUTLER_CORRUPT"};

// Every one of them unset, so that what one test asked of the stand-in never reaches the next.
inline void clear_stand_in_butler_variables() {
    for (const char* name : STAND_IN_BUTLER_VARIABLES)
        ::unsetenv(name);
}

} // namespace ulvenard::testing
