#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace ulvenard::platform {

std::string os_error_text(int code) {
    // The GNU strerror_r may return a static string instead of filling the buffer; either way the result
    // is ours to copy, and unlike strerror it is safe on any thread.
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text;
}

bool OsError::is_not_found() const {
    return message.empty() && (code == ENOENT || code == ENOTDIR);
}

OsError OsError::last() {
    return OsError{errno, {}};
}

} // namespace ulvenard::platform
