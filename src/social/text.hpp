#pragma once
// Small text rules shared by the Friends client: the characters with the Unicode White_Space property,
// found in UTF-8 text, for trimming settings values and stripping friend codes.

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvenard::social {

// The byte length of the White_Space character that starts at `at`, or 0 when none starts there. Bytes that
// are no valid UTF-8 are never white space.
std::size_t white_space_at(std::string_view text, std::size_t at);

// `text` without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

} // namespace ulvenard::social
