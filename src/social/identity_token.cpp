/*
 * Obtains the Friends identity token by running a sign-in helper process. The settings text is
 * parsed into five values, which are written newline-joined to the helper's standard input; then
 * its standard output is read and its exit code is mapped to a token or to a user-facing message.
 * One deadline, fixed right after the spawn, bounds the write, the read and the wait for the
 * helper to end, and both pipes are made non-blocking so that poll(2) can enforce it.
 * friends_identity_token wraps sign_in with the token cache that Social holds, reusing a token or
 * replaying a recent failure instead of spawning again.
 */
#include "social/identity_token.hpp"

#include "core/paths.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "social/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace ulvenard::social {

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// User-facing failure messages. The test file compares results against the same text, so a change
// of wording here must be matched there.
constexpr std::string_view CONFIGURATION_INCOMPLETE =
    "Ulvenard\xE2\x80\x99s online services configuration is incomplete.";
constexpr std::string_view HELPER_NOT_FOUND = "Could not find the Friends sign-in helper.";
constexpr std::string_view HELPER_NOT_STARTED = "Could not start the Friends sign-in helper.";
constexpr std::string_view HELPER_NOT_CONNECTED = "Could not connect to the Friends sign-in helper.";
constexpr std::string_view HELPER_NOT_READ = "Could not read from the Friends sign-in helper.";
constexpr std::string_view HELPER_DID_NOT_RESPOND = "The Friends sign-in helper did not respond.";
constexpr std::string_view RESPONSE_NOT_VERIFIED = "Could not verify the Friends sign-in response.";
constexpr std::string_view SIGN_IN_NOT_COMPLETED = "Could not complete Friends sign-in.";
constexpr std::string_view SIGN_IN_TIMED_OUT = "Friends sign-in timed out. Select Refresh to try again.";
constexpr std::string_view SETTINGS_NOT_PASSED =
    "The launcher could not pass its Friends sign-in settings to the helper.";
constexpr std::string_view NO_IDENTITY_TOKEN =
    "Ulvenard signed in but could not obtain a Friends identity token. Select Refresh to retry.";
constexpr std::string_view DEVICE_IDENTITY_SILENT =
    "The device identity did not respond. Select Refresh to try again.";
constexpr std::string_view DEVICE_SIGN_IN_TIMED_OUT =
    "Device sign-in timed out. Select Refresh to try again.";
constexpr std::string_view SIGN_IN_FAILED =
    "Could not sign in to Ulvenard Friends. Check your connection and retry.";

// The order of these keys fixes the order of EosValues, and so the order of the lines the helper
// receives on its standard input.
constexpr std::array<std::string_view, 5> EOS_KEYS = {"product_id", "sandbox_id", "deployment_id",
                                                      "client_id", "client_secret"};

std::unexpected<std::string> failure(std::string_view text) {
    return fail(std::string(text));
}

// The milliseconds poll(2) may wait before `deadline`; 0 once it has passed.
int poll_timeout(Clock::time_point deadline) {
    // ceil rounds up, so a deadline 0.4 ms away gives 1 ms rather than 0, which would end the wait
    // early. The clamp keeps the count within int: a negative remainder becomes 0 and a very long
    // one is capped at 2^30 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// Waits until `fd` is ready for `events`; false when the deadline passed first.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline, std::string_view on_error) {
    // The loop recomputes the remaining time after an EINTR or a poll that timed out, instead of
    // restarting the full wait. The deadline is checked first, so a timeout of 0 never reaches
    // poll.
    for (;;) {
        int timeout = poll_timeout(deadline);
        if (timeout == 0)
            return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, timeout);
        // Any returned event counts as ready, including POLLHUP or POLLERR; the read or write that
        // follows then reports the end or the error.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return failure(on_error);
    }
}

// One write(2) to a pipe whose reader may have gone. SIGPIPE is held back on this thread for the call, and
// one raised by it is taken off again, so the failure is EPIPE whether or not the process ignores the signal.
ssize_t write_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    sigset_t pending_before;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    // Recording what was already pending lets the code below take only a SIGPIPE that this write
    // raised. A SIGPIPE that was pending beforehand stays pending when the mask is restored.
    sigpending(&pending_before);
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    int error = errno;
    if (put < 0 && error == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        timespec no_wait{0, 0};
        // A zero timeout takes the pending SIGPIPE without blocking; an EINTR from another signal
        // retries the take.
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The signal calls after the write may change errno, and callers test errno after this
    // returns.
    errno = error;
    return put;
}

// In non-blocking mode each read or write returns at once with what the pipe allows, so a full or
// empty pipe never stalls past the deadline that wait_ready enforces.
Result<void> make_nonblocking(int fd, std::string_view on_error) {
    int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces all status flags, so the current ones are read first and O_NONBLOCK is
    // added to them.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return failure(on_error);
    return {};
}

// Writes the settings a piece at a time as the pipe has room. If the pipe takes 4096 of 5000
// bytes, remove_prefix leaves 904 and the loop waits for POLLOUT again.
Result<void> write_settings(UniqueFd input, std::string_view bytes, Clock::time_point deadline) {
    if (auto made = make_nonblocking(input.get(), HELPER_DID_NOT_RESPOND); !made)
        return made;
    while (!bytes.empty()) {
        Result<bool> ready = wait_ready(input.get(), POLLOUT, deadline, HELPER_DID_NOT_RESPOND);
        if (!ready)
            return fail(std::move(ready.error()));
        if (!*ready)
            return failure(SIGN_IN_TIMED_OUT);
        ssize_t put = write_to_pipe(input.get(), bytes);
        if (put < 0) {
            // EAGAIN means the pipe lacked room despite POLLOUT; the loop polls again under the
            // same deadline.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // An EPIPE from a helper that closed its input also ends up here.
            return failure(HELPER_DID_NOT_RESPOND);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    // Closing our end is what tells the helper that its input is complete.
    return {};
}

// Standard output to its end, but never more than one byte past the largest token.
Result<std::string> read_output(UniqueFd output, Clock::time_point deadline) {
    if (auto made = make_nonblocking(output.get(), HELPER_NOT_READ); !made)
        return fail(std::move(made.error()));
    std::string held;
    // One byte beyond the limit is enough to tell an over-long output from the longest allowed
    // one.
    char block[MAX_TOKEN_BYTES + 1];
    while (held.size() <= MAX_TOKEN_BYTES) {
        Result<bool> ready = wait_ready(output.get(), POLLIN, deadline, HELPER_NOT_READ);
        if (!ready)
            return fail(std::move(ready.error()));
        if (!*ready)
            return failure(SIGN_IN_TIMED_OUT);
        // Each read asks only for what is left up to MAX_TOKEN_BYTES + 1, so with 4000 bytes held
        // it asks for at most 97. At 4097 bytes the loop ends without waiting for end of file, so
        // a helper that keeps writing is refused at once.
        ssize_t got = ::read(output.get(), block, MAX_TOKEN_BYTES + 1 - held.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return failure(HELPER_NOT_READ);
        }
        // 0 means the helper closed its output, so the text is complete.
        if (got == 0)
            break;
        held.append(block, static_cast<std::size_t>(got));
    }
    return held;
}

// Puts an LF between values and none after the last, so five values give four LFs. No value can
// hold an LF, because read_eos_settings splits lines there.
std::string joined_settings(const EosValues& values) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += values[i];
    }
    return joined;
}

// Exit code and captured output of one helper run, in the form sign_in_result takes them.
struct HelperOutcome {
    std::uint32_t exit_code = 0;
    std::string output;
};

// Every failure here leaves the helper to the caller's Child, whose drop kills it when it still runs.
Result<HelperOutcome> exchange_with_sign_in_helper(UniqueFd input, UniqueFd output, platform::Child& helper,
                                                   const EosValues& values, Clock::time_point deadline) {
    // All input is written and the pipe released before reading, and output is read before waiting
    // for exit. A helper that fills its output pipe is therefore drained rather than left blocked
    // while it is waited for.
    if (auto written = write_settings(std::move(input), joined_settings(values), deadline); !written)
        return fail(std::move(written.error()));
    Result<std::string> read = read_output(std::move(output), deadline);
    if (!read)
        return fail(std::move(read.error()));
    // More than MAX_TOKEN_BYTES means read_output stopped at the limit, and the helper is not
    // waited for.
    if (read->size() > MAX_TOKEN_BYTES)
        return failure(RESPONSE_NOT_VERIFIED);
    // The exit wait uses the same deadline as the pipe steps. An empty inner value is taken as the
    // deadline passing, and an error as a failed wait.
    auto ended = helper.wait_until(deadline);
    if (!ended)
        return failure(SIGN_IN_NOT_COMPLETED);
    if (!*ended)
        return failure(SIGN_IN_TIMED_OUT);
    // A signal 11 becomes 128 + 11 = 139, and neither a code nor a signal gives 128. Both reach
    // the default case of sign_in_result.
    HelperOutcome outcome;
    // A helper ended by a signal counts as one that crashed: an exit code outside the protocol.
    outcome.exit_code = (*ended)->code ? static_cast<std::uint32_t>(*(*ended)->code)
                                       : 128u + static_cast<std::uint32_t>((*ended)->signal.value_or(0));
    outcome.output = std::move(*read);
    return outcome;
}

// An explicit helper path in the settings wins. Otherwise the helper is taken to lie beside the
// running executable: dir/launcher gives dir/ulvenard-friends-auth. The file's existence is not
// checked here, so a missing one fails at spawn.
Result<std::filesystem::path> helper_path(const SignInSettings& settings) {
    if (settings.helper)
        return *settings.helper;
    auto launcher = platform::executable_path();
    if (!launcher)
        return failure(HELPER_NOT_FOUND);
    return launcher->parent_path() / SIGN_IN_HELPER_NAME;
}

// Settings are parsed and the helper located before anything is spawned, so incomplete settings
// start no process.
Result<std::string> sign_in(const SignInSettings& settings) {
    Result<EosValues> values = read_eos_settings(settings.eos_settings);
    if (!values)
        return fail(std::move(values.error()));
    Result<std::filesystem::path> program = helper_path(settings);
    if (!program)
        return fail(std::move(program.error()));

    platform::SpawnOptions options;
    options.program = *program;
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    // Standard error is discarded, so diagnostics of any size can neither fill a pipe nor reach
    // the user.
    options.stderr_mode = platform::Stdio::Null;
    options.lifetime = platform::Lifetime::DiesWithLauncher;
    auto helper = platform::Child::spawn(options);
    if (!helper)
        return failure(HELPER_NOT_STARTED);
    // The limit is measured from here, after the spawn, and covers writing, reading and the exit
    // wait together.
    Clock::time_point deadline = Clock::now() + settings.timeout;
    UniqueFd input = helper->take_stdin();
    if (!input)
        return failure(HELPER_NOT_CONNECTED);
    UniqueFd output = helper->take_stdout();
    if (!output)
        return failure(HELPER_NOT_READ);

    Result<HelperOutcome> outcome =
        exchange_with_sign_in_helper(std::move(input), std::move(output), *helper, *values, deadline);
    if (!outcome)
        return fail(std::move(outcome.error()));
    return sign_in_result(outcome->exit_code, std::move(outcome->output));
}

// Letters, digits, '-', '_' and '.'. Anything else, including white space or a trailing newline,
// fails the token check.
bool is_token_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

} // namespace

Result<EosValues> read_eos_settings(std::string_view text) {
    // std::less<> lets find take the string_view keys of EOS_KEYS without building a std::string.
    std::map<std::string, std::string, std::less<>> entries;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no LF: when none is found the rest becomes the line and text becomes
        // empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // The first '=' splits the line, so later ones stay in the value: client_id=c=d gives c=d.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = trim_white_space(line.substr(0, equals));
        std::string_view value = trim_white_space(line.substr(equals + 1));
        // Any number of quotes is stripped after trimming, so ""d"" gives d, and space inside the
        // quotes survives. A value made only of quotes becomes empty and later fails as
        // incomplete.
        std::size_t first = value.find_first_not_of('"');
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        // For an empty value, npos + 1 wraps to 0, giving substr(0, 0).
        value = value.substr(0, value.find_last_not_of('"') + 1);
        // insert_or_assign makes the last occurrence of a key win.
        entries.insert_or_assign(std::string(key), std::string(value));
    }
    EosValues values;
    for (std::size_t i = 0; i < EOS_KEYS.size(); ++i) {
        auto entry = entries.find(EOS_KEYS[i]);
        // Keys compare exactly, so Client_secret does not count. Size is in bytes: 256 passes and
        // 257 fails.
        if (entry == entries.end() || entry->second.empty() ||
            entry->second.size() > MAX_SETTINGS_VALUE_BYTES)
            return failure(CONFIGURATION_INCOMPLETE);
        values[i] = std::move(entry->second);
    }
    return values;
}

// Exit codes 2, 4, 5 and 6 have their own messages, and every other nonzero code, including 128
// plus a signal, gets the generic one. Only code 0 goes on to check the output.
Result<std::string> sign_in_result(std::uint32_t exit_code, std::string output) {
    switch (exit_code) {
    case 0:
        break;
    case 2:
        return failure(SETTINGS_NOT_PASSED);
    case 4:
        return failure(NO_IDENTITY_TOKEN);
    case 5:
        return failure(DEVICE_IDENTITY_SILENT);
    case 6:
        return failure(DEVICE_SIGN_IN_TIMED_OUT);
    default:
        return failure(SIGN_IN_FAILED);
    }
    // Invalid UTF-8 is tested before the token shape, so a byte like 0xFF is reported as
    // unverified, while a valid non-ASCII letter fails the token check.
    if (!is_valid_utf8(output))
        return failure(RESPONSE_NOT_VERIFIED);
    // Exactly two dots and only token bytes are required. Empty parts are allowed, so '..' passes
    // while 'a.b' fails.
    if (std::count(output.begin(), output.end(), '.') != 2 ||
        !std::all_of(output.begin(), output.end(), is_token_byte))
        return failure(SIGN_IN_FAILED);
    return output;
}

Result<std::string> friends_identity_token(Social& social, std::optional<std::string_view> stale) {
    const SignInSettings& settings = social.sign_in();
    // A clock set in the settings replaces steady_clock, so the failure window can be driven
    // without sleeping.
    auto now = [&] { return settings.clock ? settings.clock() : Clock::now(); };
    // The lock is held until return, so the sign-in below runs under it and concurrent callers
    // wait for its result.
    HeldTokenCache cache = social.lock_token_cache();
    // A `stale` value that differs from the cached token means the cache was already renewed after
    // the caller's refused token, so the cached token is returned.
    if (cache->token && (!stale || *stale != *cache->token))
        return *cache->token;
    // A failure younger than FAILURE_MEMORY is replayed: at 2900 ms it is returned again, and at
    // 3000 ms a new sign-in runs.
    if (cache->failure && now() - cache->failure->failed_at < FAILURE_MEMORY)
        return fail(cache->failure->message);
    // The token is dropped before signing in, so a failed renewal leaves no refused token behind.
    cache->token.reset();
    Result<std::string> signed_in = sign_in(settings);
    if (signed_in) {
        cache->token = *signed_in;
        cache->failure.reset();
    } else {
        // now() is read after the sign-in ends, so the 3 seconds count from when it failed.
        cache->failure = TokenFailure{now(), signed_in.error()};
    }
    return signed_in;
}

} // namespace ulvenard::social
