/*
 * Runs one work function on the calling thread and on helper jthreads, which are joined when the
 * helpers vector is destroyed on return.
 */
#include "install/side_by_side.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace ulvenard::install {

void run_side_by_side(std::size_t workers, const std::function<void()>& work) {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers > 1 ? workers - 1 : 0);
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
}

} // namespace ulvenard::install
