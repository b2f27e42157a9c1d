#pragma once
// Installation verification: whether an installed build still matches its recorded file list, as a quick
// check (names, places, plain files of the recorded sizes) or a full one (also every file's SHA-256), and
// how one file of a build is described for that list.

#include "core/result.hpp"
#include "install/record.hpp"
#include "platform/os_error.hpp"

#include <filesystem>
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
// in list order that fails; the system's own error texts are dropped. Nothing is changed.
Result<void> verify_installation(const Installed& entry, WithHashes with_hashes);

// One GameFile for `relative` below `root`: its size now (following links), then its SHA-256. The error is
// the system's, for the caller to word.
// For tests: makes the checks resolve files the way kernels without openat2 need (a canonicalisation and
// an attribute query per file), so that both ways are held to the same verdicts.
void resolve_by_canonical_path_for_testing(bool on);

platform::OsResult<GameFile> game_file(const std::filesystem::path& root,
                                       const std::filesystem::path& relative);

} // namespace ulvenard::install
