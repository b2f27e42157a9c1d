#pragma once
// Results of work a user can cause: the value, or one user-facing sentence.

#include <expected>
#include <string>

namespace ulvenard {

template <typename T> using Result = std::expected<T, std::string>;

// Shorthand for returning a failure: `return fail("Install Ulvenard first.");`
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

} // namespace ulvenard
