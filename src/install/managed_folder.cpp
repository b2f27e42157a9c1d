#include "install/managed_folder.hpp"

#include "core/paths.hpp"
#include "install/journal/journal.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ulvenard::install {

namespace {

platform::OsResult<struct stat> link_status(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return platform::os_fail_last();
    return st;
}

// Whether the folder holds at least one entry of any kind.
platform::OsResult<bool> folder_has_entries(const std::filesystem::path& folder) {
    auto names = platform::list_folder(folder);
    if (!names)
        return std::unexpected(std::move(names.error()));
    return !names->empty();
}

// Creates the marker as a new file. A marker this call created but could not write whole is removed
// again: left behind, its wrong content would refuse this folder from then on.
Result<void> write_marker(const std::filesystem::path& marker) {
    auto failed = [](const platform::OsError& error) {
        return fail("Could not mark the Ulvenard install folder. " + error.text());
    };
    auto file = platform::File::open(marker, platform::OpenMode::CreateNew, 0644);
    if (!file)
        return failed(file.error());
    if (auto written = file->write(MARKER_CONTENT); !written) {
        (void)file->close();
        (void)platform::remove_file(marker);
        return failed(written.error());
    }
    if (auto closed = file->close(); !closed) {
        (void)platform::remove_file(marker);
        return failed(closed.error());
    }
    return {};
}

} // namespace

std::filesystem::path managed_folder_of(const std::filesystem::path& location) {
    return location / MANAGED_FOLDER_NAME;
}

platform::OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return platform::os_fail_last();
    return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path> create_install_location(const std::filesystem::path& location) {
    if (auto made = platform::make_folders(location); !made)
        return fail("Could not create the install location. " + made.error().text());
    auto canonical = canonical_path(location);
    if (!canonical)
        return fail("Could not open the install location. " + canonical.error().text());
    return *canonical;
}

Result<void> ensure_managed_folder(const std::filesystem::path& managed) {
    // A relative path (a record's location written by hand, say) would make the folder in whatever the
    // working folder is; its canonical form is never the path itself.
    if (!managed.is_absolute())
        return fail(std::string(NOT_A_REGULAR_MANAGED_FOLDER));
    const std::filesystem::path marker = managed / MARKER_FILE_NAME;
    auto status = link_status(managed);
    if (!status) {
        if (status.error().code != ENOENT)
            return fail("Could not check the install location. " + status.error().text());
        // Only this one folder: the install location exists already.
        if (auto made = platform::make_folder(managed, 0755); !made)
            return fail("Could not create the Ulvenard folder. " + made.error().text());
    } else {
        // A link or a file in its place, a folder of another user, or a folder reached through a link
        // above it is never adopted: deleting inside it later could reach what is not ours. The mode is
        // not judged, since drives without Unix permissions show every folder as 0777.
        if (!S_ISDIR(status->st_mode) || status->st_uid != ::geteuid())
            return fail(std::string(NOT_A_REGULAR_MANAGED_FOLDER));
        auto canonical = canonical_path(managed);
        if (!canonical || !paths_equal(*canonical, managed))
            return fail(std::string(NOT_A_REGULAR_MANAGED_FOLDER));
        if (!has_install_marker(read_install_marker(marker))) {
            auto occupied = folder_has_entries(managed);
            if (!occupied)
                return fail(occupied.error().text());
            if (*occupied)
                return fail(std::string(FOREIGN_MANAGED_FOLDER));
        }
    }
    // An adopted marker is left untouched; only a missing one is written. Creating it new means that a
    // marker some other program made meanwhile is never overwritten.
    struct stat marker_status;
    if (::stat(marker.c_str(), &marker_status) == 0)
        return {};
    return write_marker(marker);
}

platform::OsResult<std::string> read_install_marker(const std::filesystem::path& marker) {
    auto file = platform::File::open_regular(marker);
    if (!file)
        return std::unexpected(file.error());
    std::array<std::byte, MARKER_CONTENT.size() + 1> buffer;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = file->read(std::span(buffer).subspan(filled));
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            break;
        filled += *got;
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()), filled);
}

bool has_install_marker(const platform::OsResult<std::string>& read) {
    return read && *read == MARKER_CONTENT;
}

std::string build_folder_name(const Installed& entry) {
    if (auto version = installation_version(entry))
        return version->text();
    return std::string(LOCAL_BUILD_NAME);
}

Result<std::filesystem::path> choose_build_folder(const std::filesystem::path& managed,
                                                  std::string_view name) {
    std::filesystem::path candidate = managed / name;
    // The counter is unsigned 32-bit and starts at 2; it wraps to 0 only once every number is taken.
    std::uint32_t counter = 2;
    for (;;) {
        auto status = link_status(candidate);
        if (!status) {
            if (status.error().code == ENOENT)
                return candidate;
            return fail("Could not check the install folder. " + status.error().text());
        }
        if (counter == 0)
            return fail("Could not check the install folder. " + platform::os_error_text(EEXIST));
        // The counter always follows the plain name, never an earlier candidate.
        candidate = managed / (std::string(name) + " (" + std::to_string(counter) + ")");
        ++counter;
    }
}

platform::OsResult<void> move_build_into_place(const std::filesystem::path& staging,
                                               const std::filesystem::path& target) {
    // A staging folder is made 0700 so that nobody sees a build while it is filled; once complete it is
    // opened up before it takes its name, so the build never shows in place with the staging mode.
    if (::chmod(staging.c_str(), BUILD_FOLDER_MODE) != 0)
        return platform::os_fail_last();
    return platform::rename_path(staging, target);
}

Result<StagingFolder> create_staging_folder(const std::filesystem::path& record_path,
                                            const std::filesystem::path& managed) {
    auto staging = create_working_folder(record_path, managed, STAGING_PREFIX);
    if (!staging)
        return fail("Could not stage the game files. " + staging.error());
    return staging;
}

} // namespace ulvenard::install
