#pragma once
// The operating system's own error texts: an error number as the system words it, carried as a value so
// that callers can both test it (file not found) and put its text after their own sentence.

#include <expected>
#include <string>

namespace ulvenard::platform {

// The system's description of an error number ("No such file or directory"), without a prefix.
std::string os_error_text(int code);

struct OsError {
    int code = 0;
    // A text of our own in place of the system's, for faults the system has no number for (a FIFO where a
    // regular file is expected). Empty means the system's text for `code`.
    std::string message;

    std::string text() const { return message.empty() ? os_error_text(code) : message; }
    // The file or one of the folders on its path does not exist.
    bool is_not_found() const;

    // The error of the last failed system call (errno).
    static OsError last();
};

template <typename T> using OsResult = std::expected<T, OsError>;

inline std::unexpected<OsError> os_fail(int code) {
    return std::unexpected(OsError{code, {}});
}
inline std::unexpected<OsError> os_fail_last() {
    return std::unexpected(OsError::last());
}

} // namespace ulvenard::platform
