/*
 * Serves the embedded page table. find_page_file binary-searches the path-sorted table for an
 * exact match, and decode_page_file inflates that entry's Brotli stream. Decoding refuses any
 * output whose length differs from the recorded size.
 */
#include "config/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace ulvenard::config {

PageAssets embedded_page_assets() {
    return PageAssets{PAGE_FILES, {}};
}

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path) {
    auto found = std::lower_bound(files.begin(), files.end(), path,
                                  [](const PageFile& file, std::string_view key) { return file.path < key; });
    if (found == files.end() || found->path != path) {
        return nullptr;
    }
    return &*found;
}

Result<std::string> decode_page_file(const PageFile& file) {
    std::string bytes(file.size, '\0');
    // One spare byte lets a stream that decodes to more than its recorded size show itself.
    bytes.resize(file.size + 1);
    // Capacity goes in and the written length comes out. A 100-byte file offers 101 bytes, so a
    // stream decoding to more either fails for lack of room or reports 101, and is refused.
    std::size_t decoded = bytes.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(file.stream_size, file.stream, &decoded,
                                                         reinterpret_cast<uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
        return fail("The page file " + std::string(file.path) + " is damaged.");
    }
    bytes.resize(decoded);
    return bytes;
}

} // namespace ulvenard::config
