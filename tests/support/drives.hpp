#pragma once
// The games drives scripts/test mounts for the suite when it runs as root: an exFAT and an NTFS drive, which
// keep no modes (everything shows 0777 and a chmod succeeds without effect), a FAT32 drive, which refuses a
// chmod with ENOSYS, and a file system that shows every mode as 0755 and refuses a chmod with EPERM (as the
// kernel's FAT and exFAT drivers do under their default masks), each mounted with the test account's
// uid and gid as a desktop's automounter mounts a player's stick or second disk. Each is named by an
// environment variable holding a folder of the account's own on that drive; a test on a drive whose
// variable is unset skips, saying which.

#include "core/temp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ulvenard::testing {

struct TestDrive {
    std::string_view name;
    const char* variable;

    friend std::ostream& operator<<(std::ostream& out, const TestDrive& drive) { return out << drive.name; }
};

inline constexpr TestDrive EXFAT_DRIVE{"exFAT", "ULVENARD_TEST_EXFAT"};
inline constexpr TestDrive NTFS_DRIVE{"NTFS", "ULVENARD_TEST_NTFS"};
inline constexpr TestDrive FAT32_DRIVE{"FAT32", "ULVENARD_TEST_FAT32"};
inline constexpr TestDrive NOCHMOD_DRIVE{"chmod-refusing", "ULVENARD_TEST_NOCHMOD"};

// The folder the variable names, or nothing when it is unset or empty.
inline std::optional<std::filesystem::path> test_drive_folder(const TestDrive& drive) {
    const char* value = std::getenv(drive.variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

// A fresh folder of the test's own on the drive, removed with everything in it when dropped, so that
// tests running at once on one drive never meet; nothing when the drive is not there.
inline std::optional<TempFolder> test_drive_scratch(const TestDrive& drive) {
    std::optional<std::filesystem::path> folder = test_drive_folder(drive);
    if (!folder)
        return std::nullopt;
    Result<TempFolder> made = TempFolder::create(*folder, "test-");
    if (!made)
        throw std::runtime_error("could not make a folder on the " + std::string(drive.name) +
                                 " test drive: " + made.error());
    return std::move(*made);
}

// Whether a folder renamed on the drive keeps what it holds. fusefat's FAT32 loses it (the renamed folder
// shows empty, its files gone), so nothing that puts a build in place by a rename can be shown there.
inline bool keeps_renamed_folders(const std::filesystem::path& folder) {
    const std::filesystem::path before = folder / "rename-probe";
    const std::filesystem::path after = folder / "rename-probe-renamed";
    std::filesystem::create_directories(before);
    std::ofstream(before / "file") << "kept";
    std::filesystem::rename(before, after);
    std::error_code error;
    const bool kept = std::filesystem::is_regular_file(after / "file", error);
    std::filesystem::remove_all(after, error);
    return kept;
}

inline constexpr std::string_view RENAME_LOSES_FILES =
    "fusefat empties a folder it renames, so no build can be put in place on this drive";

// Why a test on `drive` skips when the drive is not mounted.
inline std::string drive_skip_reason(const TestDrive& drive) {
    return std::string(drive.variable) + " is unset: no " + std::string(drive.name) +
           " test drive (scripts/test mounts one when run as root)";
}

} // namespace ulvenard::testing

// In a test body: `folder` (a std::filesystem::path) is the drive's folder, or the test skips saying which
// variable is unset.
#define ULVENARD_DRIVE_FOLDER_OR_SKIP(folder, drive)                                                         \
    std::filesystem::path folder;                                                                            \
    if (auto found_##folder = ::ulvenard::testing::test_drive_folder(drive))                                 \
        folder = *found_##folder;                                                                            \
    else                                                                                                     \
        GTEST_SKIP() << ::ulvenard::testing::drive_skip_reason(drive)
