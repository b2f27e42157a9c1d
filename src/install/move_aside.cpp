#include "install/move_aside.hpp"

#include "core/paths.hpp"
#include "install/in_use.hpp"
#include "install/journal/journal.hpp"
#include "install/managed_folder.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ulvenard::install {

namespace {

platform::OsResult<struct stat> link_status(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return platform::os_fail_last();
    return st;
}

// Whether `path` resolves to itself: it exists and neither it nor any folder above it is a link.
bool is_canonical(const std::filesystem::path& path) {
    auto canonical = canonical_path(path);
    return canonical && paths_equal(*canonical, path);
}

// The collision counter of a build folder name: an optional "+", then decimal digits (leading zeros
// allowed) that fit an unsigned 32-bit number.
std::optional<std::uint32_t> parse_counter(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The names move_aside_installation accepts for an entry's build folder: the ones finish_install and the
// staging folders give, and nothing else, so a folder the user made is never taken.
bool is_expected_build_name(std::string_view name, const Installed& entry) {
    const std::string plain = build_folder_name(entry);
    if (name == plain)
        return true;
    if (name.size() >= STAGING_PREFIX.size() && name.starts_with(STAGING_PREFIX))
        return true;
    const std::string opening = plain + " (";
    if (!name.starts_with(opening) || !name.ends_with(')'))
        return false;
    std::string_view counter = name.substr(opening.size(), name.size() - opening.size() - 1);
    auto number = parse_counter(counter);
    return number && *number >= 2;
}

} // namespace

AllowedFiles::AllowedFiles(const std::vector<GameFile>& files) {
    for (const GameFile& file : files)
        m_components.insert(path_components(file.relative));
}

bool AllowedFiles::contains(const std::filesystem::path& relative) const {
    return m_components.contains(path_components(relative));
}

Result<void> MovedAsideBuild::close() {
    if (!m_folder)
        return {};
    if (auto removed = m_folder->remove(); !removed)
        return removed;
    m_folder.reset();
    return {};
}

std::filesystem::path MovedAsideBuild::leave_on_disk() {
    return m_folder->abandon();
}

namespace {

// The mark is made new and flushed, with the folder entry that names it, before the build is moved in,
// so that a folder which may come to hold a build no record lists can always be kept; the folder counts
// as kept only once its journal note is gone as well, which happens when a reply names it.
platform::OsResult<void> write_kept_mark(const std::filesystem::path& folder) {
    auto mark = platform::File::open(folder / KEPT_MARK_NAME, platform::OpenMode::CreateNew);
    if (!mark)
        return std::unexpected(mark.error());
    if (auto synced = mark->sync(); !synced)
        return synced;
    if (auto closed = mark->close(); !closed)
        return closed;
    return platform::sync_folder(folder);
}

} // namespace

std::filesystem::path MovedAsideBuild::keep_for_player() {
    return keep_named_folder(*m_folder);
}

Result<void> check_installed_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   const AllowedFiles& allowed) {
    auto failed = [](const platform::OsError& error) {
        return fail(std::string(CHECK_INSTALLED_FILES_FAILED) + error.text());
    };
    // By open folders, depth-first: each step costs the same at any depth, and only the names still to
    // look at in each folder above are held, never the folders themselves.
    auto walk = platform::FolderWalk::open(folder);
    if (!walk) {
        // A link in the folder's own place resolves elsewhere, as the entry check below sees it.
        if (walk.error().code == ELOOP || walk.error().code == ENOTDIR)
            return fail(std::string(LINKED_ENTRY_FOUND));
        return failed(walk.error());
    }
    std::filesystem::path relative_root = folder.lexically_relative(root);
    if (relative_root == ".")
        relative_root.clear();
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
        // Kept as text: joining path objects parses every component again, which a deep walk pays per
        // folder.
        std::string relative;
    };
    std::vector<Level> levels;
    auto names = walk->list();
    if (!names)
        return failed(names.error());
    levels.push_back(Level{std::move(*names), 0, relative_root.native()});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (!levels.empty()) {
                if (auto left = walk->leave(); !left)
                    return failed(left.error());
            }
            continue;
        }
        const std::string& name = level.names[level.next++];
        auto status = walk->status(name);
        if (!status) {
            // Gone since the listing: as a canonicalisation of its path would, that fails the same way.
            if (status.error().is_not_found())
                return fail(std::string(LINKED_ENTRY_FOUND));
            return failed(status.error());
        }
        // A link, to a file or a folder, resolves elsewhere: its canonical path is never its own.
        if (S_ISLNK(status->st_mode))
            return fail(std::string(LINKED_ENTRY_FOUND));
        std::string relative = level.relative.empty() ? name : level.relative + "/" + name;
        if (S_ISDIR(status->st_mode)) {
            if (auto entered = walk->enter(name); !entered)
                return fail(std::string(LINKED_ENTRY_FOUND));
            auto inner = walk->list();
            if (!inner)
                return failed(inner.error());
            levels.push_back(Level{std::move(*inner), 0, std::move(relative)});
            continue;
        }
        if (allowed.empty() || !allowed.contains(relative))
            return fail(std::string(EXTRA_FILES_FOUND));
    }
    return {};
}

bool belongs_to_another_user(const std::filesystem::path& path) {
    auto status = link_status(path);
    return status && status->st_uid != ::geteuid();
}

Result<MovedAsideBuild> move_aside_installation(const Installed& entry, const std::filesystem::path& managed,
                                                const std::filesystem::path& record_path) {
    // A relative location names a folder of whatever the working folder is, never one of the launcher's.
    if (!entry.build.is_absolute() || !managed.is_absolute())
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));
    // "Ulvenard/1.2.0/" and "Ulvenard/./1.2.0/." name the folder by the same last name and parent as
    // "Ulvenard/1.2.0", as path equality already treats them.
    const std::filesystem::path build = plain_form(entry.build);
    if (!paths_equal(build.parent_path(), managed))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));
    if (belongs_to_another_user(managed))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));
    const std::string name = build.filename().string();
    if (name.empty() || !is_valid_utf8(name) || !is_expected_build_name(name, entry))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));

    auto status = link_status(build);
    if (!status) {
        if (status.error().is_not_found())
            return MovedAsideBuild();
        return fail(std::string(CHECK_INSTALLATION_FAILED) + status.error().text());
    }
    if (!S_ISDIR(status->st_mode) || status->st_uid != ::geteuid())
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));

    // The marker must be the managed folder's own file, not a link to one elsewhere: it is what allows
    // deleting here at all.
    const std::filesystem::path marker = managed / MARKER_FILE_NAME;
    if (!is_canonical(build) || !is_canonical(managed) || !is_canonical(marker))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));
    if (!has_install_marker(read_install_marker(marker)))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));

    if (auto checked = check_installed_files(build, build, AllowedFiles(entry.files)); !checked)
        return std::unexpected(std::move(checked.error()));

    // Every caller counts on a build folder in use not being renamed: it is what keeps a running game's
    // files from being deleted under it by an uninstall, a repair or a newer rolling build. Linux renames
    // such a folder all the same, so the refusal is made here, for any process this user can see that
    // runs from the build or works in it, a game started by an earlier launcher process included.
    if (process_using_folder(build))
        return fail(std::string(MOVE_ASIDE_FAILED) + platform::os_error_text(EBUSY));

    auto record = record_identity(record_path);
    if (!record)
        return fail(std::string(PREPARE_UNINSTALL_FAILED) + record.error());
    JournalNote note;
    note.step = JournalStep::Aside;
    note.record = std::move(*record);
    note.build = build;
    auto folder = create_working_folder(record_path, managed, UNINSTALL_PREFIX, note);
    if (!folder)
        return fail(std::string(PREPARE_UNINSTALL_FAILED) + folder.error());
    MovedAsideBuild moved(std::move(*folder));
    if (auto marked = write_kept_mark(moved.folder()); !marked) {
        moved.drop();
        return fail(std::string(PREPARE_UNINSTALL_FAILED) + marked.error().text());
    }
    if (auto renamed = move_build(build, moved.game_path()); !renamed) {
        moved.drop();
        return fail(std::string(MOVE_ASIDE_FAILED) + renamed.error().text());
    }
    return moved;
}

Result<void> restore_installation(MovedAsideBuild moved, const std::filesystem::path& target) {
    if (!moved.moved())
        return {};
    const std::filesystem::path game = moved.game_path();
    // Renamed by its plain form: "1.2.0/." names the folder but cannot be a rename's target.
    if (auto renamed = move_build(game, plain_form(target)); !renamed) {
        moved.keep_for_player();
        return fail(std::string(RESTORE_FAILED) + display_path(strip_verbatim_prefix(game)) + ". " +
                    renamed.error().text());
    }
    moved.drop();
    return {};
}

} // namespace ulvenard::install
