#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ulvenard::platform {

namespace {

// An environment value that names an absolute path; the base-directory rules say to ignore relative ones.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// What the kernel adds to a process's executable link once the file has lost its name.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

FileIdentity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool same_file(FileIdentity a, FileIdentity b) {
    return a.device == b.device && a.inode == b.inode;
}

std::optional<std::filesystem::path> xdg_folder(const char* name, const char* below_home) {
    if (auto set = absolute_env(name))
        return set;
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    return *home / below_home;
}

} // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto home = absolute_env("HOME"))
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> data_home() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> config_home() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> state_home() {
    return xdg_folder("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> cache_home() {
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> runtime_folder() {
    return absolute_env("XDG_RUNTIME_DIR");
}

std::filesystem::path temp_folder() {
    if (auto set = absolute_env("TMPDIR"))
        return *set;
    return "/tmp";
}

OsResult<std::filesystem::path> installed_executable_path(std::string_view link, FileIdentity running) {
    const std::string named(link);
    struct stat status {};
    if (!link.ends_with(DELETED_SUFFIX) ||
        (::stat(named.c_str(), &status) == 0 && same_file(identity_of(status), running)))
        return std::filesystem::path(named);
    // Renaming over a file is how every package manager replaces it, and the name is never without a
    // file in between, so the file there now is the launcher this install holds.
    const std::string installed(link.substr(0, link.size() - DELETED_SUFFIX.size()));
    if (::stat(installed.c_str(), &status) != 0)
        return os_fail_last();
    if (!S_ISREG(status.st_mode))
        return os_fail(ENOENT);
    return std::filesystem::path(installed);
}

OsResult<std::filesystem::path> executable_path() {
    // readlink does not say whether it cut the name short, so grow the buffer until the text fits.
    std::vector<char> buffer(4096);
    ssize_t got = 0;
    for (;;) {
        got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (got < 0)
            return os_fail_last();
        if (static_cast<std::size_t>(got) < buffer.size())
            break;
        buffer.resize(buffer.size() * 2);
    }
    // The link itself still reaches the running file when no name does.
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0)
        return os_fail_last();
    return installed_executable_path(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                                     identity_of(running));
}

} // namespace ulvenard::platform
