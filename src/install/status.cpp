#include "install/status.hpp"

#include "core/paths.hpp"
#include "install/side_by_side.hpp"
#include "install/verify.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

namespace ulvenard::install {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The file name the default install location takes in place of install.json's.
constexpr std::string_view DEFAULT_LOCATION_NAME = "Games";

template <typename T, typename Write> Json optional_json(const std::optional<T>& value, Write write) {
    if (!value)
        return Json(nullptr);
    return Json(write(*value));
}

Json optional_text(const std::optional<std::string>& text) {
    return optional_json(text, [](const std::string& value) { return value; });
}

Json optional_version(const std::optional<core::Version>& version) {
    return optional_json(version, [](const core::Version& value) { return value.text(); });
}

// The JSON writer refuses bytes that are not UTF-8 only when it finally serialises, on the UI thread and
// far from here, so the texts that are not display forms are checked as they go in.
Result<Json> exact_path(const fs::path& path) {
    if (!is_valid_utf8(path.native()))
        return fail(std::string(PATH_NOT_UTF8));
    return Json(path.native());
}

Result<Json> exact_text(const std::optional<std::string>& text) {
    if (!text)
        return Json(nullptr);
    if (!is_valid_utf8(*text))
        return fail(std::string(TEXT_NOT_UTF8));
    return Json(*text);
}

std::optional<std::string> shown_source(const Installed& entry) {
    if (is_official_source(entry.source))
        return std::nullopt;
    return display_path(entry.source);
}

std::uint64_t total_bytes(const Installed& entry) {
    return std::accumulate(entry.files.begin(), entry.files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const GameFile& file) { return sum + file.bytes; });
}

// The archive folder a current installation was chosen from: none for a catalog download; the recorded
// one; else the folder that holds a versioned export.
std::optional<fs::path> archive_folder(const Installed& current,
                                       const std::optional<core::Version>& version) {
    if (current.download_id)
        return std::nullopt;
    if (current.archive)
        return current.archive;
    if (!version)
        return std::nullopt;
    fs::path folder = current.source.parent_path();
    if (folder.empty())
        return std::nullopt;
    return folder;
}

InstalledVersion installed_version(const Installed& entry, const std::optional<Installed>& current,
                                   bool problem) {
    InstalledVersion installed;
    installed.id = entry.build;
    installed.path = display_path(entry.build);
    installed.version = installation_version(entry);
    installed.bytes = total_bytes(entry);
    installed.active = current.has_value() && paths_equal(current->build, entry.build);
    installed.source = shown_source(entry);
    installed.download_id = entry.download_id;
    installed.rolling = entry.rolling;
    installed.problem = problem;
    return installed;
}

// Newest first, entries without a version last. A stable sort keeps entries of one key in the order of
// the walk, which starts at the most recently activated.
void order_newest_first(std::vector<InstalledVersion>& list) {
    std::ranges::stable_sort(list, [](const InstalledVersion& a, const InstalledVersion& b) {
        if (!a.version || !b.version)
            return a.version.has_value() && !b.version.has_value();
        return *a.version > *b.version;
    });
}

// Files a worker of the quick checks must have to save more than its thread costs.
constexpr std::size_t FILES_PER_ENTRY_WORKER = 100;
// Each check may share its files out among workers of its own, and each of those keeps a few folders
// open; capping the entries checked at once keeps the status's descriptors bounded on any machine.
constexpr std::size_t MAX_ENTRY_WORKERS = 8;

// The quick check of every entry, newest activation first, as `installed_versions` walks them.
struct CheckedEntry {
    const Installed* entry;
    Result<void> check;
};

// Entries are checked side by side once there are enough files: each check is a system call per file,
// about 2 microseconds on this host, so five builds of 200 files take 2 ms on one thread, while a helper
// thread costs about 100 microseconds to start and join. Whoever is free takes the next entry; each verdict
// lands in its entry's own place, whatever the order the checks end in.
std::vector<CheckedEntry> check_entries(const Library& library) {
    std::vector<CheckedEntry> checked;
    checked.reserve(library.versions.size());
    for (auto entry = library.versions.rbegin(); entry != library.versions.rend(); ++entry)
        checked.push_back({&*entry, {}});
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= checked.size())
                return;
            checked[i].check = verify_installation(*checked[i].entry, WithHashes::No);
        }
    };
    std::size_t files = 0;
    for (const Installed& entry : library.versions)
        files += entry.files.size();
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t workers =
        std::min({checked.size(), cores, files / FILES_PER_ENTRY_WORKER, MAX_ENTRY_WORKERS});
    run_side_by_side(workers, work);
    return checked;
}

std::vector<InstalledVersion> build_installed_versions(const Library& library,
                                                       const std::vector<CheckedEntry>& checked) {
    std::vector<InstalledVersion> list;
    list.reserve(checked.size());
    for (const CheckedEntry& item : checked)
        list.push_back(installed_version(*item.entry, library.current, !item.check.has_value()));
    order_newest_first(list);
    return list;
}

// The quick check of the current installation. Its entry in `versions` was checked a moment ago and is
// usually the very same record; only a current that differs from every entry is checked on its own.
Result<void> check_current(const Installed& current, const std::vector<CheckedEntry>& checked) {
    for (const CheckedEntry& item : checked) {
        if (*item.entry == current)
            return item.check;
    }
    return verify_installation(current, WithHashes::No);
}

} // namespace

Result<Json> write_installed_version(const InstalledVersion& installed) {
    Result<Json> id = exact_path(installed.id);
    if (!id)
        return id;
    Result<Json> download_id = exact_text(installed.download_id);
    if (!download_id)
        return download_id;
    Json out = Json::object();
    out["id"] = std::move(*id);
    out["path"] = installed.path;
    out["version"] = optional_version(installed.version);
    out["bytes"] = installed.bytes;
    out["active"] = installed.active;
    out["source"] = optional_text(installed.source);
    out["download_id"] = std::move(*download_id);
    out["rolling"] = installed.rolling;
    out["problem"] = installed.problem;
    return out;
}

Result<Json> write_launcher_status(const LauncherStatus& status) {
    Json versions = Json::array();
    for (const InstalledVersion& installed : status.installed_versions) {
        Result<Json> item = write_installed_version(installed);
        if (!item)
            return item;
        versions.push_back(std::move(*item));
    }
    Result<Json> download_id = exact_text(status.download_id);
    if (!download_id)
        return download_id;
    Json play_target = nullptr;
    if (status.play_target) {
        Result<Json> target = exact_path(*status.play_target);
        if (!target)
            return target;
        play_target = std::move(*target);
    }

    Json out = Json::object();
    out["source"] = optional_text(status.source);
    out["archive"] = optional_text(status.archive);
    out["download_catalog"] = optional_text(status.download_catalog);
    out["download_id"] = std::move(*download_id);
    out["official_downloads"] = status.official_downloads;
    out["launcher_version"] = status.launcher_version;
    out["launch_at_startup"] = optional_json(status.launch_at_startup, [](bool value) { return value; });
    out["version"] = optional_version(status.version);
    out["parent"] = optional_text(status.parent);
    out["installed_versions"] = std::move(versions);
    out["play_target"] = std::move(play_target);
    out["build"] = optional_text(status.build);
    out["problem"] = optional_text(status.problem);
    out["running"] = status.running;
    return out;
}

std::string launcher_version_text(const core::Version& version) {
    std::string text = version.text();
    // Build metadata is the last part of the text and the only one that may hold a "+".
    text.erase(std::min(text.find('+'), text.size()));
    return text;
}

std::vector<InstalledVersion> installed_versions(const Library& library) {
    return build_installed_versions(library, check_entries(library));
}

Result<LauncherStatus> launcher_status(const fs::path& record_path, const core::Version& launcher_version,
                                       Game& game, const LaunchAtStartupReader& read_launch_at_startup) {
    Result<Library> read = read_library(record_path);
    if (!read)
        return fail(std::move(read.error()));
    Library& library = *read;

    LauncherStatus status;
    const Installed* current = library.current ? &*library.current : nullptr;
    if (library.preferred_parent)
        status.parent = display_path(*library.preferred_parent);
    else if (current)
        status.parent = display_path(current->parent);
    else if (const fs::path location = record_path.parent_path() / DEFAULT_LOCATION_NAME;
             is_valid_utf8(location.native()))
        status.parent = location.native();

    std::optional<fs::path> archive;
    if (current) {
        status.version = installation_version(*current);
        archive = archive_folder(*current, status.version);
    }

    std::vector<CheckedEntry> checked = check_entries(library);
    status.installed_versions = build_installed_versions(library, checked);

    status.launcher_version = launcher_version_text(launcher_version);
    if (archive)
        status.archive = display_path(*archive);
    if (current) {
        status.download_id = current->download_id;
        if (current->download_id && !is_official_source(current->source))
            status.download_catalog = display_path(current->source);
    }

    if (read_launch_at_startup) {
        Result<bool> enabled = read_launch_at_startup();
        if (enabled)
            status.launch_at_startup = *enabled;
    }

    if (current) {
        status.source = shown_source(*current);
        status.build = display_path(current->build);
        Result<void> check = check_current(*current, checked);
        if (!check)
            status.problem = std::move(check.error());
    }

    Result<bool> running = is_game_running(game);
    if (!running)
        return fail(std::move(running.error()));
    status.running = *running;

    status.play_target = std::move(library.play_target);
    status.official_downloads = true;
    return status;
}

Result<LauncherStatus> launcher_status(const framework::AppHandle& app, Game& game,
                                       const LaunchAtStartupReader& read_launch_at_startup) {
    Result<fs::path> record = install_record_path(app);
    if (!record)
        return fail(std::move(record.error()));
    return launcher_status(*record, app.version(), game, read_launch_at_startup);
}

} // namespace ulvenard::install
