#pragma once
// Owned file descriptors and pipes: every descriptor this launcher opens is held by a UniqueFd and
// created close-on-exec, so none leaks into a child process by accident.

#include "platform/os_error.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace ulvenard::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor (errors ignored: Linux frees the number whatever close reports).
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose two ends are close-on-exec.
OsResult<Pipe> make_pipe();

// One read(2), retried on EINTR; 0 means end of file.
OsResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);
// Writes every byte, retrying short writes and EINTR.
OsResult<void> write_all(int fd, std::string_view bytes);

} // namespace ulvenard::platform
