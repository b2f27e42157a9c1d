#include "install/verify.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/side_by_side.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ulvenard::install {

namespace {

// Checking several files at once pays off on SSDs and from the page cache; more threads than this only
// fight over the memory bus.
constexpr unsigned MAX_THREADS = 8;
// The quick check of a list this long or longer gets a second worker, and so on.
constexpr std::size_t QUICK_FILES_PER_WORKER = 2048;
// Files a quick-check worker claims at a time: files of one folder stay with one worker and its cache.
constexpr std::size_t QUICK_RUN = 256;
// Folders a worker keeps open besides the build folder: with at most MAX_THREADS workers per check and
// as many checks side by side in the status, the checks hold a few hundred descriptors at most, well
// below the usual limit of 1,024 open files, however many folders a build has and however deep.
constexpr std::size_t OPEN_FOLDERS = 4;

std::atomic<bool> g_canonical_resolution{false};

// Whether a listed path names `name`, a single file name. Every component of a path stands in its text,
// so the cheap search rules out almost every path before the exact comparison.
bool names_file(const std::filesystem::path& relative, std::string_view name) {
    return relative.native().find(name) != std::string::npos && paths_equal(relative, name);
}

bool is_listed(const Installed& entry, std::string_view name) {
    return std::ranges::any_of(entry.files,
                               [&](const GameFile& file) { return names_file(file.relative, name); });
}

bool needs_online_services(const std::optional<core::Version>& version) {
    return version && (version->major() != 0 || version->minor() >= 7);
}

// Checks 1 to 6: everything about the entry that does not concern one listed file.
bool entry_is_complete(const Installed& entry) {
    if (std::ranges::find(EXECUTABLE_NAMES, entry.executable) == std::end(EXECUTABLE_NAMES))
        return false;
    if (!is_listed(entry, entry.executable))
        return false;
    std::string pack = std::filesystem::path(entry.executable).replace_extension("pck").native();
    if (!is_listed(entry, pack))
        return false;
    if (needs_online_services(entry.version)) {
        for (std::string_view name : ONLINE_SERVICES_FILES) {
            if (!is_listed(entry, name))
                return false;
        }
    }
    // A relative location names a folder of whatever the working folder is: never one of the launcher's.
    if (!entry.parent.is_absolute() || !entry.build.is_absolute())
        return false;
    // The build folder is a direct child of the managed folder of its install location.
    auto build = path_components(entry.build);
    if (build.empty() || build.back() == "/")
        return false;
    build.pop_back();
    if (build != path_components(managed_folder_of(entry.parent)))
        return false;
    auto canonical = canonical_path(entry.build);
    return canonical && paths_equal(*canonical, entry.build);
}

// The managed folder and the build folder are this user's own and nobody else may write in them, so no
// other account can have put the build there or change it between the check and its use (as in a location
// shared by a group, where another member may rename the managed folder and put a copy in its place).
bool lies_in_users_own_folders(const Installed& entry) {
    const std::filesystem::path managed = managed_folder_of(entry.parent);
    platform::UniqueFd folder(::open(managed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat managed_status;
    if (!folder || ::fstat(folder.get(), &managed_status) != 0)
        return false;
    const bool keeps_modes = drive_keeps_modes(folder.get());
    struct stat build_status;
    return is_users_own(managed_status, keeps_modes) && ::lstat(entry.build.c_str(), &build_status) == 0 &&
           S_ISDIR(build_status.st_mode) && is_users_own(build_status, keeps_modes);
}

// Only plain names below the build folder: no root, no leading "." and no "..", so nothing outside is
// reached, and no NUL, which would end the name early for the system and so name another file than the
// record does. Repeated separators and inner "." components name nothing and pass, as they do for path
// equality. Written without allocating: the quick check runs it for every listed file on the UI thread.
bool is_plain_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
        return false;
    bool first = true;
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (name.empty())
            continue;
        if (name == ".." || (name == "." && first))
            return false;
        first = false;
    }
    return true;
}

// The folders of a plain relative path, without empty and "." components, and its last name, which is
// empty when the path ends in a separator or "." (it then names a folder, never a file).
std::string_view split_relative(std::string_view relative, std::vector<std::string_view>& folders) {
    folders.clear();
    std::string_view last;
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string_view name = relative.substr(0, slash);
        if (slash == std::string_view::npos)
            return name == "." ? std::string_view() : name;
        relative.remove_prefix(slash + 1);
        if (!name.empty() && name != ".")
            folders.push_back(name);
    }
    return last;
}

// The files of one build, found in their folders through a walk by open folder handles from the build
// folder: each listed file's folder is reached from the one used last by the names the two do not share,
// never through a link, so a file costs the same at any depth, and then the file itself by one fstatat
// that does not follow a link: the same verdict as canonicalising the joined path and comparing, at a
// fraction of the system calls. Nothing is opened for reading but what is hashed, so a FIFO or a device
// cannot block.
class FileProbe {
public:
    explicit FileProbe(const std::filesystem::path& build)
        : m_build(build), m_fallback(g_canonical_resolution.load(std::memory_order_relaxed)) {
        reopen();
    }

    // The quick checks of one file: a plain name, no link on the way, a regular file of the recorded size.
    bool passes(const GameFile& file) {
        const std::string& relative = file.relative.native();
        if (!is_plain_relative(relative))
            return false;
        struct stat st;
        if (!m_fallback) {
            auto name = find_folder(relative);
            return name && ::fstatat(m_walk->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   is_expected_file(st, file);
        }
        // The way of kernels without descriptors for folders: the canonical path must be the joined path.
        std::filesystem::path full = m_build / file.relative;
        auto canonical = canonical_path(full);
        if (!canonical || !paths_equal(*canonical, full))
            return false;
        if (::stat(full.c_str(), &st) != 0)
            return false;
        return is_expected_file(st, file);
    }

    // The file's digest, for a file that passed: opened in its folder, never through a link.
    platform::OsResult<std::string> digest(const GameFile& file) {
        if (m_fallback)
            return sha256_file(m_build / file.relative);
        auto name = find_folder(file.relative.native());
        if (!name)
            return platform::os_fail(ENOENT);
        auto opened = platform::File::open_regular_in(m_walk->fd(), *name, m_build / file.relative);
        if (!opened)
            return std::unexpected(opened.error());
        return sha256_of(*opened);
    }

private:
    static bool is_expected_file(const struct stat& st, const GameFile& file) {
        // Anything but a regular file (a folder, FIFO, socket or device) counts as missing or damaged.
        return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.bytes;
    }

    void reopen() {
        auto walk = platform::FolderWalk::open(m_build, OPEN_FOLDERS);
        m_walk = walk ? std::optional<platform::FolderWalk>(std::move(*walk)) : std::nullopt;
    }

    // Takes the walk to the folder of a plain relative path and gives the file's name there, or nothing
    // when the folder cannot be reached or the path names a folder.
    std::optional<std::string> find_folder(std::string_view relative) {
        std::string_view name = split_relative(relative, m_names);
        if (name.empty() || !m_walk)
            return std::nullopt;
        if (!m_walk->go_to(m_names)) {
            // A folder missing on the way is the file's failure alone; the next file starts afresh.
            reopen();
            return std::nullopt;
        }
        return std::string(name);
    }

    std::filesystem::path m_build;
    bool m_fallback;
    std::optional<platform::FolderWalk> m_walk;
    std::vector<std::string_view> m_names;
};

bool hash_matches(FileProbe& probe, const GameFile& file) {
    auto digest = probe.digest(file);
    return digest && *digest == file.sha256;
}

// How many workers share one check. Hashing pays off with a thread per file up to MAX_THREADS; the quick
// check only splits lists long enough that each worker saves more system calls than its start costs, so an
// ordinary build is checked on the calling thread alone.
unsigned worker_count(std::size_t files, WithHashes with_hashes) {
    std::size_t wanted = with_hashes == WithHashes::Yes ? files : files / QUICK_FILES_PER_WORKER;
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(
        std::clamp<std::size_t>(std::min({wanted, cores, std::size_t{MAX_THREADS}}), 1, MAX_THREADS));
}

// The index of the first listed file that fails the quick checks (or, with hashes, its digest), or the
// list's length when none does.
//
// Workers claim the list in consecutive runs, so every file before a failure is still checked by someone,
// and a worker stops at its first failure: what follows it cannot be the first. On this host even an empty
// system call costs about 2 microseconds, so 20,000 files on one thread would take 40 ms in the kernel alone.
std::size_t first_failing_file(const Installed& entry, WithHashes with_hashes) {
    const std::vector<GameFile>& files = entry.files;
    const std::size_t count = files.size();
    const std::size_t run = with_hashes == WithHashes::Yes ? 1 : QUICK_RUN;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{count};
    auto work = [&] {
        FileProbe probe(entry.build);
        for (;;) {
            std::size_t begin = next.fetch_add(run, std::memory_order_relaxed);
            if (begin >= count)
                return;
            for (std::size_t i = begin; i < std::min(begin + run, count); ++i) {
                if (i > first_failure.load(std::memory_order_relaxed))
                    return;
                const GameFile& file = files[i];
                if (probe.passes(file) && (with_hashes == WithHashes::No || hash_matches(probe, file)))
                    continue;
                std::size_t known = first_failure.load(std::memory_order_relaxed);
                while (i < known &&
                       !first_failure.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
                }
                return;
            }
        }
    };
    // The operation lock is marked broken by a fault, so a shortage of threads must not become one.
    run_side_by_side(worker_count(count, with_hashes), work);
    return first_failure.load();
}

} // namespace

std::string damaged_file_text(const std::filesystem::path& relative) {
    return display_path(relative) + " is missing or damaged. Choose Repair.";
}

Result<void> verify_installation(const Installed& entry, WithHashes with_hashes) {
    if (!entry_is_complete(entry))
        return fail(std::string(INSTALLATION_INCOMPLETE));
    if (!lies_in_users_own_folders(entry))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));

    std::size_t failed = first_failing_file(entry, with_hashes);
    if (failed < entry.files.size())
        return fail(damaged_file_text(entry.files[failed].relative));
    return {};
}

std::optional<HashFailure> hash_listed_files(const std::filesystem::path& root, std::span<GameFile> files) {
    const std::size_t count = files.size();
    std::atomic<std::size_t> next{0};
    std::mutex guard;
    std::optional<HashFailure> first; // guarded by `guard`
    std::atomic<std::size_t> first_index{count};
    auto work = [&] {
        FileProbe probe(root);
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count || i > first_index.load(std::memory_order_relaxed))
                return;
            auto digest = probe.digest(files[i]);
            if (digest) {
                files[i].sha256 = std::move(*digest);
                continue;
            }
            std::lock_guard lock(guard);
            if (!first || i < first->index) {
                first = HashFailure{i, digest.error()};
                first_index.store(i, std::memory_order_relaxed);
            }
            return;
        }
    };
    run_side_by_side(worker_count(count, WithHashes::Yes), work);
    return first;
}

void resolve_by_canonical_path_for_testing(bool on) {
    g_canonical_resolution.store(on, std::memory_order_relaxed);
}

platform::OsResult<GameFile> game_file(const std::filesystem::path& root,
                                       const std::filesystem::path& relative) {
    std::filesystem::path full = root / relative;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0)
        return platform::os_fail_last();
    auto digest = sha256_file(full);
    if (!digest)
        return std::unexpected(digest.error());
    return GameFile{relative, static_cast<std::uint64_t>(st.st_size), std::move(*digest)};
}

} // namespace ulvenard::install
