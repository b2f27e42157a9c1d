#include "install/export_install.hpp"

#include "core/paths.hpp"
#include "install/activate.hpp"
#include "install/butler.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <ranges>
#include <stdexcept>
#include <vector>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool needs_online_services(const std::optional<core::Version>& version) {
    return version && (version->major() != 0 || version->minor() >= 7);
}

// Whether `inner` is `outer` or lies below it, by components, nothing resolved on disk.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    const std::vector<std::string> inside = path_components(inner);
    const std::vector<std::string> around = path_components(outer);
    return inside.size() >= around.size() && std::equal(around.begin(), around.end(), inside.begin());
}

std::string link_text(const fs::path& relative) {
    return std::string(EXPORT_LINK_FOUND) + display_path(relative) + ".";
}

// The names of the walk's folder in listing order. An unreadable entry is the system's text alone.
Result<std::vector<std::string>> export_names(const platform::FolderWalk& walk) {
    platform::ListStage stage = platform::ListStage::Open;
    auto names = walk.list(&stage);
    if (!names) {
        if (stage == platform::ListStage::Open)
            return fail(std::string(EXPORT_LIST_FAILED) + names.error().text());
        return fail(names.error().text());
    }
    return std::move(*names);
}

// Walks the export by open folders, depth-first in listing order, recording each file with its size;
// the digests follow once the walk is done, several files at a time. The walk holds each folder's
// remaining names, never a folder open for listing, so a deep export keeps to a few descriptors.
Result<void> list_walk(platform::FolderWalk& walk, const fs::path& relative_root,
                       std::vector<GameFile>& files) {
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        // Kept as text: joining path objects parses every component again, which a deep walk pays per
        // folder.
        std::string relative;
    };
    std::vector<Level> levels;
    auto names = export_names(walk);
    if (!names)
        return std::unexpected(std::move(names.error()));
    levels.push_back(Level{std::move(*names), 0, relative_root.native()});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (!levels.empty()) {
                if (auto left = walk.leave(); !left)
                    return fail(left.error().text());
            }
            continue;
        }
        const std::string& name = level.names[level.next++];
        std::string relative = level.relative.empty() ? name : level.relative + "/" + name;
        auto status = walk.status(name);
        if (!status)
            return fail(status.error().text());
        if (S_ISLNK(status->st_mode))
            return fail(link_text(relative));
        if (S_ISDIR(status->st_mode)) {
            // Entered without following a link, so whatever took the folder's place meanwhile is no way out.
            if (!walk.enter(name))
                return fail(link_text(relative));
            auto inner = export_names(walk);
            if (!inner)
                return std::unexpected(std::move(inner.error()));
            levels.push_back(Level{std::move(*inner), 0, std::move(relative)});
            continue;
        }
        // A FIFO, socket or device is no game file, whatever its name: reading one could block the install
        // for good.
        if (!S_ISREG(status->st_mode))
            return fail(link_text(relative));
        if (level.relative.empty() && is_export_zip(fs::path(name), fs::path()))
            continue;
        files.push_back(GameFile{std::move(relative), static_cast<std::uint64_t>(status->st_size), {}});
    }
    return {};
}

Result<void> list_below(const fs::path& root, const fs::path& folder, const fs::path& relative_folder,
                        std::vector<GameFile>& files) {
    auto walk = platform::FolderWalk::open(folder);
    if (!walk)
        return fail(std::string(EXPORT_LIST_FAILED) + walk.error().text());
    const std::size_t first = files.size();
    Result<void> walked = list_walk(*walk, relative_folder, files);
    // The files met before a failure of the walk are read all the same: one of them that cannot be read
    // is the first failure, as it is when each file is read where the walk meets it.
    auto unread = hash_listed_files(root, std::span(files).subspan(first));
    if (unread) {
        const fs::path relative = files[first + unread->index].relative;
        files.resize(first + unread->index);
        return fail(std::string(EXPORT_FILE_READ_FAILED) + display_path(relative) + ". " +
                    unread->error.text());
    }
    if (!walked)
        files.resize(first);
    return walked;
}

// The folders of a listed relative path, and its last name.
std::string_view split_listed(std::string_view relative, std::vector<std::string_view>& folders) {
    folders.clear();
    for (;;) {
        auto slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        if (slash == std::string_view::npos)
            return name;
        relative.remove_prefix(slash + 1);
        if (!name.empty() && name != ".")
            folders.push_back(name);
    }
}

// Copies one plain file into a destination that must not exist yet, with the source's permission bits,
// so that the game executable stays executable in the build, and with the owner's write bit added: an
// export's read-only "override.cfg" must still take the shared save settings, and the launcher must be
// able to replace its own files later. Both are named in folders the two walks hold open.
platform::OsResult<void> copy_plain_file(int from_folder, const fs::path& from, int to_folder,
                                         const fs::path& to, const std::string& name) {
    auto source = platform::File::open_regular_in(from_folder, name, from);
    if (!source)
        return std::unexpected(source.error());
    auto status = source->status();
    if (!status)
        return std::unexpected(status.error());
    auto target = platform::File::open_in(to_folder, name, to, platform::OpenMode::CreateNew,
                                          (status->st_mode & 07777) | S_IWUSR);
    if (!target)
        return std::unexpected(target.error());
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
        auto got = source->read(buffer);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            break;
        auto written = target->write(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
        if (!written)
            return written;
    }
    return target->close();
}

std::uint64_t total_bytes(const std::vector<GameFile>& files) {
    std::uint64_t total = 0;
    for (const GameFile& file : files)
        total += file.bytes;
    return total;
}

} // namespace

Result<std::string> validate_export(const fs::path& folder, const std::optional<core::Version>& version) {
    std::optional<std::string> executable;
    for (std::string_view name : EXECUTABLE_NAMES) {
        const fs::path program = folder / name;
        if (is_plain_file(program) && is_plain_file(fs::path(program).replace_extension("pck"))) {
            executable = std::string(name);
            break;
        }
    }
    if (!executable)
        return fail(std::string(EXECUTABLE_PAIR_MISSING));

    const bool any_library = std::ranges::any_of(
        ONLINE_SERVICES_FILES, [&](std::string_view name) { return is_plain_file(folder / name); });
    if (!needs_online_services(version) && !any_library)
        return *executable;
    for (std::string_view name : ONLINE_SERVICES_FILES) {
        if (!is_plain_file(folder / name))
            return fail(std::string(EXPORT_INCOMPLETE) + std::string(name) +
                        std::string(EXPORT_FILE_MISSING_END));
    }
    return *executable;
}

std::optional<Installed> find_reusable_build(const Library& library, const fs::path& location,
                                             const fs::path& export_folder,
                                             const std::optional<core::Version>& version) {
    for (const Installed& entry : library.versions | std::views::reverse) {
        if (entry.download_id || !paths_equal(entry.parent, location) ||
            !paths_equal(entry.source, export_folder) || entry.version != version)
            continue;
        if (verify_installation(entry, WithHashes::Yes))
            return entry;
    }
    return std::nullopt;
}

Result<void> list_game_files(const fs::path& root, const fs::path& folder, std::vector<GameFile>& files) {
    fs::path relative_folder = folder.lexically_relative(root);
    if (relative_folder == ".")
        relative_folder.clear();
    return list_below(root, folder, relative_folder, files);
}

Result<void> copy_listed_files(const Installed& entry) {
    auto failed = [](const GameFile& file, const platform::OsError& error) {
        return fail(std::string(EXPORT_FILE_COPY_FAILED) + display_path(file.relative) + ". " + error.text());
    };
    if (entry.files.empty())
        return {};
    // The two walks follow the list, which names the files of one folder together, so each goes from one
    // folder to the next by the few names that differ, at any depth.
    auto from = platform::FolderWalk::open(entry.source);
    if (!from)
        return failed(entry.files.front(), from.error());
    auto to = platform::FolderWalk::open(entry.build);
    if (!to)
        return failed(entry.files.front(), to.error());
    std::vector<std::string_view> folders;
    for (const GameFile& file : entry.files) {
        const std::string name(split_listed(file.relative.native(), folders));
        const bool plain = !name.empty() && name != "." && name != ".." &&
                           std::ranges::none_of(folders, [](std::string_view f) { return f == ".."; });
        if (!plain)
            return failed(file, platform::OsError{EINVAL, {}});
        platform::OsResult<void> copied = to->go_to_making(folders);
        if (copied)
            copied = from->go_to(folders);
        if (copied)
            copied = copy_plain_file(from->fd(), entry.source / file.relative, to->fd(),
                                     entry.build / file.relative, name);
        if (!copied)
            return failed(file, copied.error());
    }
    return {};
}

Result<ExportInstall> install_from_export(const fs::path& export_folder, const fs::path& location,
                                          const fs::path& record_path,
                                          const std::optional<core::Version>& version,
                                          const std::optional<fs::path>& butler, Reuse reuse) {
    auto source = canonical_path(export_folder);
    if (!source)
        return fail(std::string(EXPORT_OPEN_FAILED) + source.error().text());
    auto executable = validate_export(*source, version);
    if (!executable)
        return std::unexpected(std::move(executable.error()));
    auto parent = create_install_location(location);
    if (!parent)
        return std::unexpected(std::move(parent.error()));
    const fs::path managed = managed_folder_of(*parent);
    // Copying a folder into itself, or the launcher's own builds into a new one, would never end well.
    if (lies_within(managed, *source) || lies_within(*source, managed))
        return fail(std::string(LOCATION_INSIDE_EXPORT));
    if (auto ready = ensure_managed_folder(managed); !ready)
        return std::unexpected(std::move(ready.error()));
    auto library = read_library(record_path);
    if (!library)
        return std::unexpected(std::move(library.error()));
    remember_location(record_path, *parent);
    remove_leftovers(record_path, managed, *library);

    if (reuse == Reuse::Yes) {
        if (auto reusable = find_reusable_build(*library, *parent, *source, version)) {
            if (auto activated = activate_build(record_path, *reusable, *library); !activated)
                return std::unexpected(std::move(activated.error()));
            const std::uint64_t full_bytes = total_bytes(reusable->files);
            return ExportInstall{std::move(*reusable), InstallOutcome{InstallMethod::Cached, 0, full_bytes}};
        }
    }

    Installed entry;
    entry.source = *source;
    entry.parent = *parent;
    entry.version = version;
    if (version)
        entry.archive = source->parent_path();
    entry.executable = std::move(*executable);
    if (auto listed = list_game_files(*source, *source, entry.files); !listed)
        return std::unexpected(std::move(listed.error()));
    const std::uint64_t full_bytes = total_bytes(entry.files);

    std::optional<StagingFolder> staging;
    InstallOutcome outcome{InstallMethod::Full, 0, full_bytes};
    if (reuse == Reuse::Yes && library->current && !paths_equal(library->current->source, *source)) {
        if (auto patched =
                try_local_patch(butler, entry, record_path, managed, full_bytes, *library->current)) {
            staging = std::move(patched->staging);
            outcome = patched->outcome;
        }
    }
    if (!staging) {
        auto created = create_staging_folder(record_path, managed);
        if (!created)
            return std::unexpected(std::move(created.error()));
        staging = std::move(*created);
        entry.build = staging->path();
        if (auto copied = copy_listed_files(entry); !copied)
            return std::unexpected(std::move(copied.error()));
        if (auto checked = verify_installation(entry, WithHashes::Yes); !checked)
            return std::unexpected(std::move(checked.error()));
    }
    // From here on the staging folder is dropped, with everything in it, on every failure.
    if (auto written = write_override_cfg(entry); !written)
        return std::unexpected(std::move(written.error()));
    if (auto finished = finish_install(record_path, entry, *library, std::move(*staging)); !finished)
        return std::unexpected(std::move(finished.error()));
    return ExportInstall{std::move(entry), outcome};
}

Result<void> install_game(Game& game, const std::function<Result<fs::path>()>& record_path,
                          const fs::path& source, const fs::path& parent) {
    Result<Game::Operation> operation = game.begin_operation(LockMode::Wait, CLOSE_BEFORE_INSTALLING);
    if (!operation)
        return fail(std::move(operation.error()));
    auto path = record_path();
    if (!path)
        return fail(std::move(path.error()));
    auto installed = install_from_export(source, parent, *path, std::nullopt, std::nullopt, Reuse::No);
    if (!installed)
        return fail(std::move(installed.error()));
    return {};
}

Result<void> install_game(const framework::AppHandle& app, const fs::path& source, const fs::path& parent) {
    Game* game = app.state<Game>();
    // Start-up registers Game before the window opens; a handle without it is a broken build.
    if (game == nullptr)
        throw std::logic_error("the game state is not registered");
    return install_game(
        *game, [&] { return install_record_path(app); }, source, parent);
}

} // namespace ulvenard::install
