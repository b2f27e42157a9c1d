/*
 * Checks and repairs UTF-8 one sequence at a time through sequence_at, which lossy_utf8 and
 * is_valid_utf8 both drive, and splits POSIX path text at '/' into the components that paths_equal
 * and plain_form build on. display_path runs a path's native bytes through lossy_utf8, while
 * strip_verbatim_prefix returns its argument as is; nothing here touches the file system.
 */
#include "core/paths.hpp"

namespace ulvenard {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `text`, or the length of its maximal invalid
// subpart as a negative number (at least one byte), following the Unicode table of well-formed sequences.
int sequence_at(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Callers must pass non-empty text, since the first byte is read unchecked; later bytes are
    // read only after the size check in the loop.
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_low = 0xA0; // overlong forms
        if (lead == 0xED)
            second_high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_low = 0x90;
        if (lead == 0xF4)
            second_high = 0x8F; // above U+10FFFF
    } else {
        return -1;
    }
    // The failing byte is not counted in the invalid run, so the caller examines it again as a
    // lead: "a\xE2\x82z" stops at 'z' with -2, giving one U+FFFD for E2 82 and then 'z' unchanged.
    for (int i = 1; i < length; ++i) {
        // Text ending mid-sequence reports the bytes seen so far: F0 9F 98 at the end gives -3.
        if (static_cast<std::size_t>(i) >= text.size())
            return -i;
        unsigned char low = i == 1 ? second_low : 0x80;
        unsigned char high = i == 1 ? second_high : 0xBF;
        if (byte(i) < low || byte(i) > high)
            return -i;
    }
    return length;
}

} // namespace

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        int length = sequence_at(text);
        if (length > 0) {
            out.append(text.substr(0, static_cast<std::size_t>(length)));
            text.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append(REPLACEMENT);
            // sequence_at never returns zero, so every pass consumes at least one byte.
            text.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        int length = sequence_at(text);
        if (length < 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string display_path(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
    return path;
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
    std::string_view text = path.native();
    std::vector<std::string> components;
    // The root or a leading "." is pushed first because the loop below drops empty names and every
    // "." name; "//games" still gives a single "/".
    if (text.starts_with('/'))
        components.emplace_back("/");
    else if (text == "." || text.starts_with("./"))
        components.emplace_back(".");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view name = text.substr(at, end - at);
        if (!name.empty() && name != ".")
            components.emplace_back(name);
        at = end + 1;
    }
    return components;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Identical text skips the split; otherwise "/a//b/" and "/a/b" both split into "/", "a", "b".
    return a.native() == b.native() || path_components(a) == path_components(b);
}

std::filesystem::path plain_form(const std::filesystem::path& path) {
    std::filesystem::path plain;
    for (const std::string& component : path_components(path))
        plain /= component;
    return plain;
}

} // namespace ulvenard
