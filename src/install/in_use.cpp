#include "install/in_use.hpp"

#include "core/paths.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

namespace {

constexpr std::string_view DELETED_MARK = " (deleted)";

// The target of a /proc link, or nothing when the process is gone or not ours to look at. `too_long`
// says whether the kernel could not write the path out: it gives at most one page of it.
std::optional<std::string> link_target(const std::string& link, bool& too_long) {
    std::array<char, 4096> buffer;
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    too_long = (length < 0 && errno == ENAMETOOLONG) || static_cast<std::size_t>(length) == buffer.size();
    if (length <= 0 || too_long)
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Whether the working folder behind a /proc "cwd" link is `folder` or lies below it, judged by the
// identity (device and inode) of each folder from it up to the root, for a path too long to be read out.
// A deleted working folder has no way up to `folder` any more.
bool works_within(const std::string& link, const struct stat& folder) {
    platform::UniqueFd at(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (at) {
        struct stat here;
        if (::fstat(at.get(), &here) != 0 || here.st_nlink == 0)
            return false;
        if (here.st_dev == folder.st_dev && here.st_ino == folder.st_ino)
            return true;
        platform::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (!up || ::fstat(up.get(), &above) != 0)
            return false;
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino)
            return false; // the root
        at = std::move(up);
    }
    return false;
}

std::optional<pid_t> process_id(std::string_view name) {
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

bool lies_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Where a folder lies, and whether a path the kernel wrote out lies in it.
struct Folder {
    std::string text;
    std::vector<std::string> components;
    // Device and inode, for what lies too deep for its path to be written out.
    std::optional<struct stat> identity;

    bool holds(std::string_view target) const {
        // The kernel marks a file or folder that was deleted by " (deleted)" after its old path: it is no
        // longer in the folder, whatever that path says. Pipes, sockets and the like are no paths at all.
        if (!target.starts_with('/') || target.ends_with(DELETED_MARK) || !target.starts_with(text))
            return false;
        return lies_within(path_components(std::filesystem::path(target)), components);
    }
};

// Whether the process holds a file or folder of `folder` open: the targets of its /proc "fd" links.
bool holds_open(const std::string& process, const Folder& folder) {
    const std::string descriptors = process + "/fd";
    auto names = platform::list_folder(descriptors);
    if (!names)
        return false;
    for (const std::string& name : *names) {
        const std::string link = descriptors + "/" + name;
        bool too_long = false;
        auto target = link_target(link, too_long);
        // Only a folder can be followed up from where it lies; a file that deep goes unseen.
        if (too_long && folder.identity && works_within(link, *folder.identity))
            return true;
        if (target && folder.holds(*target))
            return true;
    }
    return false;
}

// Whether the process has a file of `folder` mapped into its memory, which keeps it in use after the file
// itself was closed: the paths at the end of its /proc "maps" lines.
bool maps_from(const std::string& process, const Folder& folder) {
    platform::UniqueFd fd(::open((process + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    std::string text;
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Most processes map nothing of a build: one search of the whole table settles those.
    if (text.find(folder.text) == std::string::npos)
        return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Address, permissions, offset, device and inode come first; the path, which may hold spaces,
        // starts at the first slash after them.
        const std::size_t path = line.find('/');
        if (path != std::string_view::npos && folder.holds(line.substr(path)))
            return true;
    }
    return false;
}

} // namespace

std::optional<pid_t> process_using_folder(const std::filesystem::path& folder) {
    auto names = platform::list_folder("/proc");
    if (!names)
        return std::nullopt;
    Folder around{"", path_components(folder), std::nullopt};
    // As the kernel writes paths out: one slash between names, none at the end.
    for (const std::string& component : around.components) {
        if (component != "/")
            around.text += "/" + component;
    }
    struct stat identity;
    if (::stat(folder.c_str(), &identity) == 0)
        around.identity = identity;
    const pid_t self = ::getpid();
    for (const std::string& name : *names) {
        auto pid = process_id(name);
        if (!pid)
            continue;
        const std::string process = "/proc/" + name;
        for (const char* link : {"/exe", "/cwd"}) {
            const std::string path = process + link;
            bool too_long = false;
            auto target = link_target(path, too_long);
            // A game that went into a folder of a deep build works where no path can name; its executable
            // lies at the top of a build, where every path is short.
            if (too_long && std::string_view(link) == "/cwd" && around.identity &&
                works_within(path, *around.identity))
                return pid;
            if (target && around.holds(*target))
                return pid;
        }
        // What the launcher itself holds open is its own passing business (a walk of the build, a lock),
        // always let go before the build moves.
        if (*pid != self && (holds_open(process, around) || maps_from(process, around)))
            return pid;
    }
    return std::nullopt;
}

} // namespace ulvenard::install
