#pragma once
// Semantic versions as the launcher reads, orders and writes them: the strict 2.0.0 text form, a total
// order that uses build metadata as its last key, and equality that tells every written form apart.

#include "core/result.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ulvenard::core {

class Version {
public:
    // 0.0.0 with no pre-release and no build metadata.
    Version() = default;
    Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch);

    // Reads the strict form: MAJOR.MINOR.PATCH, each a decimal without leading zeros and at most
    // 18446744073709551615, then optionally "-" and dot-separated pre-release identifiers, then optionally
    // "+" and dot-separated build identifiers ([0-9A-Za-z-], non-empty; digits-only pre-release identifiers
    // without leading zeros). Nothing may surround it. A refusal names the part at fault and the fault,
    // for example "leading zero in the minor number" or "empty identifier in the build metadata".
    static Result<Version> parse(std::string_view text);

    std::uint64_t major() const { return m_major; }
    std::uint64_t minor() const { return m_minor; }
    std::uint64_t patch() const { return m_patch; }
    // Without the leading "-" or "+"; empty when the version has none.
    const std::string& pre_release() const { return m_pre_release; }
    const std::string& build_metadata() const { return m_build; }

    // The written form: major.minor.patch, then "-" and the pre-release when there is one, then "+" and the
    // build metadata when there is some. parse(text()) gives back an equal version.
    std::string text() const;

    // Equal only when every part, build metadata included, is equal byte for byte.
    friend bool operator==(const Version&, const Version&) = default;
    // Precedence of major, minor, patch and pre-release, then build metadata: none ranks below some;
    // identifiers left to right, digits-only ones by value and then by fewer leading zeros (0 < 00 < 1 < 01),
    // digits-only below alphanumeric, others by ASCII bytes, fewer identifiers below. Never equivalent for
    // two different versions, so sorting by it fully determines the order.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);

private:
    std::uint64_t m_major = 0;
    std::uint64_t m_minor = 0;
    std::uint64_t m_patch = 0;
    std::string m_pre_release;
    std::string m_build;
};

} // namespace ulvenard::core

// Versions go into hash sets when a list is checked for repeats.
template <> struct std::hash<ulvenard::core::Version> {
    std::size_t operator()(const ulvenard::core::Version& version) const noexcept;
};
