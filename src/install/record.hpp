#pragma once
// The install record `install.json`: the launcher's one record of the builds it installed, which one is
// current, where new builds go and which one Play starts. Owns its path, its records, the strict reading
// with its one migration, and saving by whole-file replacement.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/app.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

inline constexpr std::string_view INSTALL_RECORD_FILE = "install.json";
// The executable of an entry that names none: builds recorded before the second name existed.
inline constexpr std::string_view DEFAULT_EXECUTABLE = "Ulvenard.exe";
// The `source` of every build from the signed official catalog; it names no folder on disk.
inline constexpr std::string_view OFFICIAL_SOURCE = "ulvenard-official";

inline constexpr std::string_view RECORD_OPEN_FAILED = "Could not open the launcher install record. ";
inline constexpr std::string_view RECORD_READ_FAILED = "Could not read the launcher install record. ";
// Failures of the writer: a path or text that is not UTF-8 cannot be put into the JSON text.
inline constexpr std::string_view PATH_NOT_UTF8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view TEXT_NOT_UTF8 = "text contains invalid UTF-8 characters";

// One file of a build, as recorded when the build was installed or repaired.
struct GameFile {
    std::filesystem::path relative; // below the build folder
    std::uint64_t bytes = 0;
    std::string sha256; // 64 lower-case hexadecimal digits; not validated on reading

    friend bool operator==(const GameFile&, const GameFile&) = default;
};

// One installation. Its identity is `build`, compared with paths_equal.
struct Installed {
    std::filesystem::path source; // the export folder, the private catalog file, or OFFICIAL_SOURCE
    std::filesystem::path parent; // the install location that holds the managed folder
    std::filesystem::path build;  // the build folder inside the managed folder
    std::optional<core::Version> version;
    std::optional<std::filesystem::path> archive;
    std::optional<std::string> download_id;
    bool rolling = false;
    std::string executable{DEFAULT_EXECUTABLE};
    std::vector<GameFile> files;

    friend bool operator==(const Installed&, const Installed&) = default;
};

// The whole content of install.json. `current` is a copy, not a reference into `versions`; after
// read_library a present `current` always has an entry with the same build in `versions`.
struct Library {
    std::optional<Installed> current;
    std::vector<Installed> versions; // in activation order, oldest first
    std::optional<std::filesystem::path> preferred_parent;
    std::optional<std::filesystem::path> play_target;

    friend bool operator==(const Library&, const Library&) = default;
};

// $XDG_DATA_HOME/<identifier>/install.json. Nothing is created or tested; "unknown path" when the data
// folder cannot be found.
Result<std::filesystem::path> install_record_path(const framework::AppHandle& app);
Result<std::filesystem::path> install_record_path(std::string_view identifier);

// Reads the record afresh. A missing file (or a missing folder on its path) is an empty Library; every
// other failure is a complete sentence starting with RECORD_OPEN_FAILED or RECORD_READ_FAILED. Only a
// regular file is read, and opening it never blocks: the status command reads it on the UI thread.
Result<Library> read_library(const std::filesystem::path& path);
// The reading rules alone, over the bytes of a record; failures start with RECORD_READ_FAILED.
Result<Library> parse_library(std::string_view text);

// The exact bytes save_library writes: one compact JSON object, `current` flattened at the top.
// Fails with PATH_NOT_UTF8 (or TEXT_NOT_UTF8) when a value cannot be written as UTF-8.
Result<std::string> write_library(const Library& library);

// Replaces the record whole: a temporary file in the same folder is written, flushed to the disk and
// renamed over the old one, so a reader sees the whole old record or the whole new one, never a mix;
// the folder is then flushed too, so that after a power cut it is the new one.
// The error is the system's text or the writer's, for the caller to put its own sentence in front of;
// the old record is then unchanged and the temporary file is gone.
Result<void> save_library(const std::filesystem::path& path, const Library& library);

// The version an installation is named and matched by: the recorded one, else the last name of its
// source read as a semantic version.
std::optional<core::Version> installation_version(const Installed& entry);

// Whether a `source` names the official catalog (path equality with OFFICIAL_SOURCE).
bool is_official_source(const std::filesystem::path& source);

} // namespace ulvenard::install
