/*
 * Owns descriptors through UniqueFd and wraps pipe2, read and write: each system call is retried
 * on EINTR, and any other failure becomes an OsError from errno.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ulvenard::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Closes the descriptor held before taking the other's; a self-move is skipped.
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

OsResult<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return os_fail_last();
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

OsResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return os_fail_last();
    }
}

OsResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        // A short write moves past the bytes taken: 10 bytes with 4 written leaves 6 for the next
        // try.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

} // namespace ulvenard::platform
