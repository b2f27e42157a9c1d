#pragma once
// The sign-in helper's protocol and run: five settings on standard input, device sign-in through the SDK
// within a 22-second deadline, the identity token on standard output, the outcome as the exit code with at
// most one line on standard error. The SDK, the clock and the standard streams come in from outside.

#include "online_services.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ulvenard::friends_auth {

// Five values of at most 256 bytes and four separators.
inline constexpr std::size_t MAX_INPUT_BYTES = 1284;
// One byte more than allowed is read, so that an over-long input is told from a full one.
inline constexpr std::size_t INPUT_READ_LIMIT = MAX_INPUT_BYTES + 1;
inline constexpr std::size_t MAX_TOKEN_BYTES = 4096;
inline constexpr std::uint64_t SIGN_IN_DEADLINE_MS = 22'000;
inline constexpr std::uint32_t WAIT_PAUSE_MS = 15;

enum ExitCode : int {
    EXIT_SIGNED_IN = 0,
    EXIT_INPUT_REFUSED = 2,
    EXIT_STEP_FAILED = 3,
    EXIT_NO_TOKEN = 4,
    EXIT_DEVICE_ID_TIMED_OUT = 5,
    EXIT_SIGN_IN_TIMED_OUT = 6,
};

// Milliseconds since an arbitrary fixed start, never going back, and the pause between passes.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t tick_count_ms() = 0;
    virtual void sleep_ms(std::uint32_t milliseconds) = 0;
};

struct InputRead {
    std::size_t bytes = 0;
    // The end of input came before the buffer was full.
    bool reached_end = false;
};

class Console {
public:
    virtual ~Console() = default;
    // Reads until the end of input or until `buffer` is full, whichever comes first.
    virtual InputRead read_input(std::span<char> buffer) = 0;
    // Whether every byte reached standard output.
    virtual bool write_output(std::span<const char> bytes) = 0;
    // One whole line, its LF included; failures are ignored, as there is nowhere left to report them.
    virtual void write_error(std::string_view line) = 0;
};

// One run of the helper; returns the exit code.
int sign_in(OnlineServices& sdk, Clock& clock, Console& console);

} // namespace ulvenard::friends_auth
