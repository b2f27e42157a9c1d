#pragma once
// SHA-256 digests: of bytes in memory, streamed in pieces, and of a file's content, always shown as 64
// lower-case hexadecimal digits. Backed by OpenSSL's EVP interface, which uses the CPU's SHA extensions.

#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ulvenard {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// A digest fed in pieces. Move-only; finish() may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

Sha256Digest sha256(std::string_view bytes);
// The digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Size of the blocks sha256_file reads.
inline constexpr std::size_t SHA256_FILE_BLOCK = 65536;

// The digest of a regular file's content, read in blocks of SHA256_FILE_BLOCK bytes until a read returns
// nothing, as 64 lower-case hexadecimal digits. A failure to open or read is the system's error, passed
// on for the caller to word; a folder, FIFO, socket or device is refused rather than read (a FIFO would
// block forever). Goes through the file layer, so the fault seam reaches it.
platform::OsResult<std::string> sha256_file(const std::filesystem::path& path);
// The same for a file already open for reading, from where it stands to its end.
platform::OsResult<std::string> sha256_of(platform::File& file);

} // namespace ulvenard
