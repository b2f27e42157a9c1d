#include "install/verify.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/managed_folder.hpp"
#include "install/side_by_side.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// below the usual limit of 1,024 open files, however many folders a build has.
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

// Only plain names below the build folder: no root, no leading "." and no "..", so nothing outside is
// reached. Repeated separators and inner "." components name nothing and pass, as they do for path
// equality. Written without allocating: the quick check runs it for every listed file on the UI thread.
bool is_plain_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/')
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

// openat2 below `folder`, refusing any link on the way and anything that would leave the folder. Gives
// nothing on failure, and says whether the kernel lacks the call.
std::optional<platform::UniqueFd> open_beneath(int folder, const char* relative, std::uint64_t flags,
                                               bool& unsupported) {
    open_how how{};
    how.flags = flags | O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
        if (fd >= 0)
            return platform::UniqueFd(static_cast<int>(fd));
        // EAGAIN comes from a rename racing the resolution; EINTR from a signal.
        if (errno != EAGAIN && errno != EINTR)
            break;
    }
    // A kernel without openat2 says ENOSYS; a container filter that does not know it may say EPERM, which
    // path resolution itself never gives.
    if (errno == ENOSYS || errno == EPERM)
        unsupported = true;
    return std::nullopt;
}

// The quick checks of one file: a plain name, no link on the way, a regular file of the recorded size.
//
// Each folder of the list is resolved once below the build folder with openat2 (no link allowed on the
// way, nothing outside reachable), then each file in it with one fstatat that does not follow a link: the
// same verdict as canonicalising the joined path and comparing, at a fraction of the system calls. Nothing
// is opened for reading, so a FIFO or a device cannot block.
class FileProbe {
public:
    explicit FileProbe(const std::filesystem::path& build)
        : m_build(build), m_fallback(g_canonical_resolution.load(std::memory_order_relaxed)) {
        m_folder = platform::UniqueFd(::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    bool passes(const GameFile& file) {
        const std::string& relative = file.relative.native();
        if (!is_plain_relative(relative))
            return false;
        struct stat st;
        if (!m_fallback) {
            auto found = stat_beneath(relative, st);
            if (!m_fallback)
                return found && is_expected_file(st, file);
        }
        // Kernels without openat2: the canonical path must be the joined path itself.
        std::filesystem::path full = m_build / file.relative;
        auto canonical = canonical_path(full);
        if (!canonical || !paths_equal(*canonical, full))
            return false;
        if (::stat(full.c_str(), &st) != 0)
            return false;
        return is_expected_file(st, file);
    }

private:
    struct OpenFolder {
        std::string name;
        platform::UniqueFd fd;
    };

    static bool is_expected_file(const struct stat& st, const GameFile& file) {
        // Anything but a regular file (a folder, FIFO, socket or device) counts as missing or damaged.
        return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.bytes;
    }

    bool stat_beneath(const std::string& relative, struct stat& st) {
        if (!m_folder)
            return false;
        auto slash = relative.find_last_of('/');
        std::string_view name = slash == std::string::npos ? std::string_view(relative)
                                                           : std::string_view(relative).substr(slash + 1);
        if (name.empty() || name == ".") {
            // "a/" or "a/.": resolve the whole path, which a regular file at "a" fails as it should.
            auto fd = open_beneath(m_folder.get(), relative.c_str(), 0, m_fallback);
            return fd && ::fstat(fd->get(), &st) == 0;
        }
        int folder = m_folder.get();
        if (slash != std::string::npos) {
            auto resolved = folder_fd(std::string_view(relative).substr(0, slash));
            if (!resolved)
                return false;
            folder = *resolved;
        }
        // The name is the end of the listed path, so it is already terminated.
        const char* tail = relative.c_str() + (relative.size() - name.size());
        return ::fstatat(folder, tail, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // The descriptor of a folder below the build folder. Lists name the files of one folder together, and
    // a walk that comes back up from a subfolder goes on in a folder it just left, so the few folders used
    // last are kept open and nearly every lookup is the most recent one. Only those few: a build of
    // thousands of folders must pass under the usual limit of 1,024 open files, with several checks side
    // by side.
    std::optional<int> folder_fd(std::string_view folder) {
        auto found =
            std::ranges::find_if(m_folders, [&](const OpenFolder& open) { return open.name == folder; });
        if (found == m_folders.end()) {
            std::string name(folder);
            auto fd = open_beneath(m_folder.get(), name.c_str(), O_DIRECTORY, m_fallback);
            if (m_folders.size() == OPEN_FOLDERS)
                m_folders.pop_back();
            m_folders.insert(m_folders.begin(),
                             {std::move(name), fd ? std::move(*fd) : platform::UniqueFd()});
        } else if (found != m_folders.begin()) {
            std::rotate(m_folders.begin(), found, found + 1);
        }
        const int fd = m_folders.front().fd.get();
        return fd >= 0 ? std::optional<int>(fd) : std::nullopt;
    }

    std::filesystem::path m_build;
    platform::UniqueFd m_folder;
    bool m_fallback;
    // The most recently used first.
    std::vector<OpenFolder> m_folders;
};

bool hash_matches(const std::filesystem::path& build, const GameFile& file) {
    auto digest = sha256_file(build / file.relative);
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
                if (probe.passes(file) && (with_hashes == WithHashes::No || hash_matches(entry.build, file)))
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

    std::size_t failed = first_failing_file(entry, with_hashes);
    if (failed < entry.files.size())
        return fail(damaged_file_text(entry.files[failed].relative));
    return {};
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
