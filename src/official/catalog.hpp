#pragma once
// The release catalog: its records and their JSON forms (an object of named members, or an array of the
// field values in order), the strict reading of a catalog text, the validation of every release and file,
// the rewriting of file addresses into absolute URLs, and the order of releases, newest first.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "core/url.hpp"
#include "install/butler.hpp"
#include "install/download.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::official {

// One downloadable file, and the two files butler applies (a patch and the signature file of the build it
// produces): the records the download and patch steps take as they are.
using install::Artifact;
using install::Package;

// An update patch from an older release of the same catalog. Written only as an object, with `patch`
// and `signature` beside `from`.
struct Delta {
    core::Version from;
    Artifact patch;
    Artifact signature;
};

struct Release {
    core::Version version;
    // Builds the release over an empty folder.
    Package full;
    std::optional<Delta> delta;

    // The release's download id: the digest of its full build's signature file.
    const std::string& download_id() const { return full.signature.sha256; }
};

struct Catalog {
    std::uint32_t schema = 0;
    std::vector<Release> releases;
};

// The official catalog file: the catalog text and the signature over it.
struct Envelope {
    std::string payload;
    // 128 hexadecimal digits as written, a view into the bytes the envelope was read from.
    std::string_view signature;
};

inline constexpr std::string_view PATCH_EXTENSION = "pwr";
inline constexpr std::string_view SIGNATURE_EXTENSION = "pwr.sig";
inline constexpr std::uint64_t MAX_PATCH_BYTES = 2147483648;   // 2 GiB
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 16777216; // 16 MiB
// The one folder of the download service that holds the game's files.
inline constexpr std::string_view RELEASE_PLATFORM = "windows-x64";

inline constexpr std::string_view INVALID_CATALOG = "Invalid release catalog.";
inline constexpr std::string_view INVALID_ARTIFACT = "Invalid artifact in the release catalog.";
inline constexpr std::string_view INVALID_OFFICIAL_PATH = "Invalid official release path.";
inline constexpr std::string_view INVALID_PREVIEW_URL = "Invalid private preview URL.";
inline constexpr std::string_view INVALID_PREVIEW_ARTIFACT =
    "Invalid artifact in the private preview catalog.";
inline constexpr std::string_view INVALID_BASE_VERSION = "The update has an invalid base version.";
inline constexpr std::string_view DIFFERENT_TARGETS = "The update and full build target different files.";

// Reads a catalog text with the reading rules, no validation beyond them. A failure is the reader's
// message with its position.
Result<Catalog> read_catalog(std::string_view text);

// Reads an official catalog file. The envelope keeps a view into `bytes`, which must outlive it.
Result<Envelope> read_envelope(std::string_view bytes);

// Checks one file entry and rewrites its `url` into the absolute address it is downloaded from. With an
// origin (the official catalog) the entry must name "windows-x64/<digest>.<extension>" below it; without
// one (a private preview catalog) it must be the relay's http://127.0.0.1:<port>/<32 hex>/preview/... form.
Result<void> check_artifact(Artifact& artifact, std::string_view extension, std::uint64_t max_bytes,
                            const core::Url* origin);

// Reads and validates a whole catalog. Returns its releases newest first, every file address absolute,
// every update patch based on a release of the same list; or the first failure's text.
Result<std::vector<Release>> parse_release_catalog(std::string_view text, const core::Url* origin);

} // namespace ulvenard::official
