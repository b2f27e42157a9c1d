#include "install/managed_folder.hpp"

#include "core/paths.hpp"
#include "install/journal/journal.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvenard::install {

namespace {

// The marker's mode as made; drive_keeps_modes counts on no other bit.
constexpr mode_t MARKER_MODE = 0644;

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

// The probe file's name: this prefix, the process that made it, a dash and a random part. A name of its
// own, so that no leftover of it is ever taken for a working folder.
constexpr std::string_view PROBE_PREFIX = ".ulvenard-probe-";

// The process named in a probe's name, if the name is a probe's.
std::optional<pid_t> probe_maker(std::string_view name) {
    if (!name.starts_with(PROBE_PREFIX))
        return std::nullopt;
    name.remove_prefix(PROBE_PREFIX.size());
    const std::size_t dash = name.find('-');
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + std::min(dash, name.size()), pid);
    if (dash == std::string_view::npos || error != std::errc() || end != name.data() + dash || pid <= 0)
        return std::nullopt;
    return pid;
}

// A launcher killed between making its probe and removing it leaves the file: it goes at the next check,
// once the process that made it is gone. A probe of a process still running is left to it.
void remove_stale_probes(const std::filesystem::path& managed) {
    auto names = platform::list_folder(managed);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const std::optional<pid_t> maker = probe_maker(name);
        if (!maker || ::kill(*maker, 0) == 0 || errno != ESRCH)
            continue;
        const std::filesystem::path probe = managed / name;
        struct stat st;
        if (::lstat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(probe.c_str());
    }
}

// Whether a game put in the managed folder could be started at all: a drive mounted noexec, or one whose
// mask takes every execute bit, would take the whole download and then refuse Play. Tried on a file of
// the launcher's own made executable there, so that the system's own judgement decides, before anything
// is copied or downloaded.
Result<void> check_programs_start(const std::filesystem::path& managed) {
    struct statvfs drive;
    if (::statvfs(managed.c_str(), &drive) == 0 && (drive.f_flag & ST_NOEXEC) != 0)
        return fail(std::string(PROGRAMS_CANNOT_START));
    remove_stale_probes(managed);
    // Made by the system calls themselves, outside the file layer's seam: the probe is no step of any
    // operation, and a test that counts the steps must not see it.
    std::string probe =
        (managed / (std::string(PROBE_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).native();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    // A location the launcher cannot write in fails later with its own text.
    if (fd < 0)
        return {};
    (void)::fchmod(fd, 0755);
    ::close(fd);
    // Only the system's refusal counts: a probe some other hand took away meanwhile says nothing.
    const bool refused = ::access(probe.c_str(), X_OK) != 0 && errno == EACCES;
    ::unlink(probe.c_str());
    if (refused)
        return fail(std::string(PROGRAMS_CANNOT_START));
    return {};
}

// Whether the folder above `path` lists its last name exactly as written.
bool is_listed_exactly(const std::filesystem::path& path) {
    auto names = platform::list_folder(path.parent_path());
    return names && std::ranges::find(*names, path.filename().native()) != names->end();
}

// Creates the marker as a new file. A marker this call created but could not write whole is removed
// again: left behind, its wrong content would refuse this folder from then on.
Result<void> write_marker(const std::filesystem::path& marker) {
    auto failed = [](const platform::OsError& error) {
        return fail("Could not mark the Ulvenard install folder. " + error.text());
    };
    auto file = platform::File::open(marker, platform::OpenMode::CreateNew, MARKER_MODE);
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

// Takes group and other write away from every folder and file below `root`, whatever the umask or the
// modes of the export or patch gave them, so that no member of a shared location's group can change a
// build or put files into it. On a drive that refuses the change, or takes it without effect (exFAT and
// NTFS show 0777 for everything), the first try says so and the walk ends there.
platform::OsResult<void> close_to_others(const std::filesystem::path& root) {
    auto walk = platform::FolderWalk::open(root);
    if (!walk)
        return std::unexpected(walk.error());
    std::vector<std::pair<std::vector<std::string>, std::size_t>> levels;
    auto names = walk->list();
    if (!names)
        return std::unexpected(names.error());
    levels.emplace_back(std::move(*names), 0);
    while (!levels.empty()) {
        auto& [level, next] = levels.back();
        if (next == level.size()) {
            levels.pop_back();
            if (!levels.empty()) {
                if (auto left = walk->leave(); !left)
                    return left;
            }
            continue;
        }
        const std::string name = level[next++];
        auto status = walk->status(name);
        if (!status)
            return std::unexpected(status.error());
        if (S_ISLNK(status->st_mode))
            continue;
        if ((status->st_mode & 022) != 0) {
            if (::fchmodat(walk->fd(), name.c_str(), status->st_mode & 07755, 0) != 0) {
                if (platform::mode_change_refused(errno))
                    return {};
                return platform::os_fail_last();
            }
            auto after = walk->status(name);
            if (after && (after->st_mode & 022) != 0)
                return {};
        }
        if (S_ISDIR(status->st_mode)) {
            if (auto entered = walk->enter(name); !entered)
                return entered;
            auto inner = walk->list();
            if (!inner)
                return std::unexpected(inner.error());
            levels.emplace_back(std::move(*inner), 0);
        }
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
        // A drive that ignores letter case (exFAT, FAT) finds a "ulvenard" folder under this name too, and
        // the canonical path keeps the name asked for: only the location's own listing shows the name
        // the folder has.
        if (!is_listed_exactly(managed))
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
    if (::stat(marker.c_str(), &marker_status) != 0) {
        if (auto written = write_marker(marker); !written)
            return written;
    }
    return check_programs_start(managed);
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

bool drive_keeps_modes(int managed) {
    struct stat marker;
    if (::fstatat(managed, std::string(MARKER_FILE_NAME).c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marker.st_mode) || marker.st_uid != ::geteuid())
        return true;
    return (marker.st_mode & 07777 & ~MARKER_MODE) == 0;
}

bool is_users_own(const struct stat& status, bool keeps_modes) {
    return status.st_uid == ::geteuid() && (!keeps_modes || (status.st_mode & 022) == 0);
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
    // opened up before it takes its name, so the build never shows in place with the staging mode. A
    // drive that cannot hold the mode keeps the folder as it is.
    if (auto closed = close_to_others(staging); !closed)
        return closed;
    if (::chmod(staging.c_str(), BUILD_FOLDER_MODE) != 0 && !platform::mode_change_refused(errno))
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
