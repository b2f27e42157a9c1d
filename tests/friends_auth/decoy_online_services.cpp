// A library that carries the SDK library's file name and none of its calls, put on LD_LIBRARY_PATH by the
// tests: a helper that loads it instead of its own is stopped at once, before its first call, and says so.

#include <unistd.h>

namespace {

__attribute__((constructor)) void stop_the_helper() {
    static constexpr char LINE[] = "decoy SDK library loaded\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, LINE, sizeof LINE - 1);
    ::_exit(97);
}

} // namespace
