#pragma once
// What the benchmark programs share: a step that must succeed, and the way out when one does not. A
// benchmark of a failing step measures nothing, so the program gives up with the step's text.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace ulvenard::bench {

struct GiveUp {
    std::string what;
};

// The value of a step that must succeed; a failure (a text or an error with one) is thrown as GiveUp.
template <typename T, typename E> T need(std::expected<T, E> result) {
    if (!result) {
        if constexpr (std::is_same_v<E, std::string>)
            throw GiveUp{result.error()};
        else
            throw GiveUp{result.error().text()};
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace ulvenard::bench
