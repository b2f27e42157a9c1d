#pragma once
// Installation verification: whether an installed build still matches its recorded file list, as a quick
// check (names, places, plain files of the recorded sizes) or a full one (also every file's SHA-256), and
// how one file of a build is described for that list.

#include "core/result.hpp"
#include "install/record.hpp"
#include "platform/os_error.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ulvenard::install {

inline constexpr std::string_view INSTALLATION_INCOMPLETE =
    "The managed install folder is missing or incomplete. Choose Repair.";
// `relative` as recorded, followed by " is missing or damaged. Choose Repair."
std::string damaged_file_text(const std::filesystem::path& relative);

// The two executables a build may have; the pack file shares the executable's stem.
inline constexpr std::string_view EXECUTABLE_NAMES[] = {"Ulvenard.exe", "ZodeZIV.exe"};
// Listed by every build of 0.7.0 and later.
inline constexpr std::string_view ONLINE_SERVICES_FILES[] = {"ulvenard_eos.dll", "EOSSDK-Win64-Shipping.dll"};

enum class WithHashes { No, Yes };

// The quick check (WithHashes::No) reads no file contents: one resolution per listed file, cheap enough
// for the status on the UI thread. The full check also hashes every listed file, several at a time, and
// belongs on a blocking thread. Either fails with one of the two sentences above, naming the first file
// in list order that fails, or with the outside text (move_aside.hpp) when the managed folder or the
// build folder is not this user's own or others may write in it; the system's own error texts are
// dropped. Nothing is changed.
Result<void> verify_installation(const Installed& entry, WithHashes with_hashes);

// For tests: makes the checks resolve files by path (a canonicalisation and an attribute query per file)
// instead of through open folders, so that both ways are held to the same verdicts.
void resolve_by_canonical_path_for_testing(bool on);

// A file that could not be hashed: its index in the list and the system's error.
struct HashFailure {
    std::size_t index;
    platform::OsError error;
};
// Fills in the `sha256` of every file of `files` (plain paths relative to `root`, found without following
// a link), several at a time as the full check hashes. A file that cannot be opened or read leaves the
// others as they are; the failure given is the first in list order.
std::optional<HashFailure> hash_listed_files(const std::filesystem::path& root, std::span<GameFile> files);

// One GameFile for `relative` below `root`: its size now (following links), then its SHA-256. The error is
// the system's, for the caller to word.

platform::OsResult<GameFile> game_file(const std::filesystem::path& root,
                                       const std::filesystem::path& relative);

} // namespace ulvenard::install
