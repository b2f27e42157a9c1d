#include "install/in_use.hpp"

#include "core/paths.hpp"
#include "platform/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

namespace {

constexpr std::string_view DELETED_MARK = " (deleted)";

// The target of a /proc link, or nothing when the process is gone or not ours to look at.
std::optional<std::string> link_target(const std::string& link) {
    std::array<char, 4096> buffer;
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) == buffer.size())
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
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
    for (const std::string& name : *names) {
        auto pid = process_id(name);
        if (!pid)
            continue;
        for (const char* link : {"/exe", "/cwd"}) {
            auto target = link_target("/proc/" + name + link);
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
