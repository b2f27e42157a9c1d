#include "social/text.hpp"

#include <array>

namespace ulvenard::social {

namespace {

// The White_Space characters beyond ASCII, in their UTF-8 forms: U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::array<std::string_view, 19> WIDE_WHITE_SPACE = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The White_Space character that ends just before `end`, as its byte length, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (white_space_at(text, end - length) == length) {
            return length;
        }
    }
    return 0;
}

} // namespace

std::size_t white_space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return 0;
    }
    unsigned char first = static_cast<unsigned char>(text[at]);
    if ((first >= 0x09 && first <= 0x0D) || first == 0x20) {
        return 1;
    }
    std::string_view rest = text.substr(at);
    for (std::string_view wide : WIDE_WHITE_SPACE) {
        if (rest.starts_with(wide)) {
            return wide.size();
        }
    }
    return 0;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (std::size_t length = white_space_at(text, begin)) {
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t length = white_space_before(text, end);
        if (length == 0 || end - length < begin) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

} // namespace ulvenard::social
