#pragma once
// The sign-in helper's standard streams at the descriptor level: reading the settings in whatever pieces a
// pipe delivers them, writing the token whole, and wiping buffers that held secrets.

#include "sign_in.hpp"

#include <span>

namespace ulvenard::friends_auth {

// Reads `fd` until end of file or until `buffer` is full, retrying EINTR. A read error ends the reading
// without reaching the end, so the input is refused rather than taken in part.
InputRead read_until_end(int fd, std::span<char> buffer);

// Writes every byte, retrying EINTR and short writes; false when the stream refuses the rest.
bool write_all(int fd, std::span<const char> bytes);

// Zeroes the bytes in a way the compiler may not drop as a dead store.
void wipe(std::span<char> bytes);

} // namespace ulvenard::friends_auth
