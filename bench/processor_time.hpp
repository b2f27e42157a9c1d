#pragma once
// The processor time of the whole benchmark process, worker threads included. On a shared machine a step
// waits for a core as long as the others keep it busy, which its time shows and its processor time does
// not: the work a slow path adds shows in both.

#include <time.h>

namespace ulvenard::bench {

// Seconds of processor time used so far by every thread of the process, finished ones included.
inline double processor_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace ulvenard::bench
