#include "install/leftovers.hpp"

#include "core/paths.hpp"
#include "install/butler.hpp"
#include "install/game.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// The random part temporary folders get after their prefix.
constexpr std::size_t RANDOM_PART = 6;

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain_folder(const fs::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The same checks as before a build is moved aside: the folder itself, not one reached through a link,
// with its own marker file, for that is what allows deleting there at all.
bool is_marked_managed_folder(const fs::path& managed) {
    const fs::path marker = managed / MARKER_FILE_NAME;
    if (!is_plain_folder(managed))
        return false;
    auto canonical = canonical_path(managed);
    auto canonical_marker = canonical_path(marker);
    return canonical && paths_equal(*canonical, managed) && canonical_marker &&
           paths_equal(*canonical_marker, marker) && has_install_marker(read_install_marker(marker));
}

bool is_recorded_build(const Library& library, const fs::path& folder) {
    const auto names = [&](const Installed& entry) { return paths_equal(entry.build, folder); };
    return std::ranges::any_of(library.versions, names) || (library.current && names(*library.current));
}

} // namespace

bool is_working_folder_name(std::string_view name) {
    constexpr std::array<std::string_view, 3> PREFIXES = {DOWNLOAD_FOLDER_PREFIX, STAGING_PREFIX,
                                                          UNINSTALL_PREFIX};
    return std::ranges::any_of(PREFIXES, [&](std::string_view prefix) {
        return name.size() == prefix.size() + RANDOM_PART && name.starts_with(prefix) &&
               std::ranges::all_of(name.substr(prefix.size()), is_letter_or_digit);
    });
}

void remove_leftovers(const fs::path& managed, const Library& library) {
    if (!is_marked_managed_folder(managed))
        return;
    auto names = platform::list_folder(managed);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const fs::path folder = managed / name;
        if (!is_working_folder_name(name) || !is_plain_folder(folder) || is_recorded_build(library, folder))
            continue;
        (void)platform::remove_tree(folder);
    }
}

void remove_leftovers(const fs::path& record_path) {
    auto library = read_library(record_path);
    if (!library)
        return;
    std::vector<fs::path> locations;
    const auto add = [&](const fs::path& location) {
        if (std::ranges::none_of(locations,
                                 [&](const fs::path& known) { return paths_equal(known, location); }))
            locations.push_back(location);
    };
    for (const Installed& entry : library->versions)
        add(entry.parent);
    if (library->current)
        add(library->current->parent);
    if (library->preferred_parent)
        add(*library->preferred_parent);
    for (const fs::path& location : locations)
        remove_leftovers(managed_folder_of(location), *library);
}

void sweep_leftovers_at_start(const framework::AppHandle& app) {
    Game* game = app.state<Game>();
    if (game == nullptr)
        return;
    auto sweep = [game, app] {
        // A fault here marks the operation lock broken as in any command; it must not end the launcher.
        try {
            auto operation = game->take_operation(LockMode::Wait);
            if (!operation)
                return;
            auto record_path = install_record_path(app);
            if (record_path)
                remove_leftovers(*record_path);
        } catch (const std::exception&) {
        }
    };
    // Without a thread the sweep waits: every install, repair and uninstall sweeps its own folder first.
    try {
        std::thread(std::move(sweep)).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace ulvenard::install
