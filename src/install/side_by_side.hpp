#pragma once
// Work shared out among threads: the checks of a build's files, and of the builds of a library.

#include <cstddef>
#include <functional>

namespace ulvenard::install {

// Runs `work` on the calling thread and on up to `workers - 1` helper threads at once, and returns once
// every run has ended. `work` claims its own shares until none are left, so a helper that cannot be
// started (the user's process limit, say) only leaves its share to the others: the work stays whole, and
// a shortage of threads never becomes a failure.
void run_side_by_side(std::size_t workers, const std::function<void()>& work);

} // namespace ulvenard::install
