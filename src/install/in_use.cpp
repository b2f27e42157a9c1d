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

} // namespace

std::optional<pid_t> process_using_folder(const std::filesystem::path& folder) {
    auto names = platform::list_folder("/proc");
    if (!names)
        return std::nullopt;
    const std::vector<std::string> around = path_components(folder);
    struct stat identity;
    const bool identified = ::stat(folder.c_str(), &identity) == 0;
    for (const std::string& name : *names) {
        auto pid = process_id(name);
        if (!pid)
            continue;
        for (const char* link : {"/exe", "/cwd"}) {
            const std::string path = "/proc/" + name + link;
            bool too_long = false;
            auto target = link_target(path, too_long);
            // A game that went into a folder of a deep build works where no path can name; its executable
            // lies at the top of a build, where every path is short.
            if (too_long && std::string_view(link) == "/cwd" && identified && works_within(path, identity))
                return pid;
            // The kernel marks a file or folder that was deleted by " (deleted)" after its old path: it is
            // no longer in `folder`, whatever that path says.
            if (!target || !target->starts_with('/') || target->ends_with(DELETED_MARK))
                continue;
            if (lies_within(path_components(*target), around))
                return pid;
        }
    }
    return std::nullopt;
}

} // namespace ulvenard::install
