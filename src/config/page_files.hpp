#pragma once
// The page files built into the launcher (`PAGE_FILES`): each served path with its content type and its
// Brotli-compressed bytes, fixed when the launcher is built and decoded when served.

#include "core/result.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::config {

struct PageFile {
    std::string_view path; // begins with "/", matched exactly
    std::string_view content_type;
    const unsigned char* stream; // one Brotli stream; files with identical bytes share it
    std::size_t stream_size;
    std::size_t size; // the decoded size
};

inline constexpr std::size_t PAGE_FILE_COUNT = 32;

// Sorted by path. Written at build time from the page folder.
extern const std::array<PageFile, PAGE_FILE_COUNT> PAGE_FILES;

// The embedded page as `run_app` hands it to the configuration: the file table and the script hashes the
// policy must allow. The bridge is a user script, so this build carries no hashes.
struct PageAssets {
    std::span<const PageFile> files;
    std::vector<std::string> script_hashes;
};

PageAssets embedded_page_assets();

// The entry served at exactly `path`, or nullptr; nothing outside the table is served.
const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path);

// The file's bytes. A stream that does not decode to its recorded size is refused, so a damaged table is
// never served as a truncated page.
Result<std::string> decode_page_file(const PageFile& file);

} // namespace ulvenard::config
