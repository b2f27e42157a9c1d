/*
 * Loops over read and write on raw descriptors: reading stops at a full buffer or at end of file,
 * writing carries on past short writes, and wiping zeroes memory through explicit_bzero.
 */
#include "helper_io.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace ulvenard::friends_auth {

// The loop stops at a full buffer without reading again, so with a 10-byte buffer and exactly 10
// bytes sent, reached_end stays false; only a read that returns 0 sets it.
InputRead read_until_end(int fd, std::span<char> buffer) {
    InputRead read_so_far;
    while (read_so_far.bytes < buffer.size()) {
        ssize_t got = ::read(fd, buffer.data() + read_so_far.bytes, buffer.size() - read_so_far.bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return read_so_far;
        if (got == 0) {
            read_so_far.reached_end = true;
            return read_so_far;
        }
        read_so_far.bytes += static_cast<std::size_t>(got);
    }
    return read_so_far;
}

bool write_all(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write that moves nothing would only repeat itself: the stream cannot take the rest.
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

void wipe(std::span<char> bytes) {
    ::explicit_bzero(bytes.data(), bytes.size());
}

} // namespace ulvenard::friends_auth
