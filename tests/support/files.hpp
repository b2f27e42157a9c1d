#pragma once
// Whole files read and written as bytes, for tests that set a file up or look at what one holds.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ulvenard::testing {

// The whole file, or the empty text when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with `bytes`, making its folder first; throws when it cannot be written.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("could not write " + path.string());
}

// Hands the entry (not a link's target) to the user "nobody", for tests of another user's files: only root
// can, so those tests are named AsRoot and skip themselves without it (support/root.hpp). Throws when it
// cannot.
inline void give_to_nobody(const std::filesystem::path& path) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::lchown(path.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("cannot give " + path.string() + " to nobody");
}

} // namespace ulvenard::testing
