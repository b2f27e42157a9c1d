#include "install/verify.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/managed_folder.hpp"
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

// Hashing several files at once pays off on SSDs and from the page cache; more threads than this only
// fight over the memory bus.
constexpr unsigned MAX_HASH_THREADS = 8;

std::atomic<bool> g_canonical_resolution{false};

bool is_listed(const Installed& entry, std::string_view name) {
    return std::ranges::any_of(entry.files,
                               [&](const GameFile& file) { return paths_equal(file.relative, name); });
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

// Only plain names below the build folder: no root, no "." and no "..", so nothing outside is reached.
bool is_plain_relative(const std::filesystem::path& relative) {
    auto components = path_components(relative);
    if (components.empty())
        return false;
    return std::ranges::none_of(
        components, [](const std::string& name) { return name == "/" || name == "." || name == ".."; });
}

// Resolves `relative` below the build folder in one call, refusing any link on the way and anything that
// would leave the folder: the verdict a canonicalisation compared with the joined path gives, at a fraction
// of the system calls. O_PATH opens nothing that could block (a FIFO, a device).
std::optional<platform::UniqueFd> resolve_beneath(int folder, const std::filesystem::path& relative,
                                                  bool& unsupported) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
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

// Checks 7.1 to 7.3 of one file: a plain name, no link on the way, a regular file of the recorded size.
class FileProbe {
public:
    explicit FileProbe(const std::filesystem::path& build)
        : m_build(build), m_fallback(g_canonical_resolution.load(std::memory_order_relaxed)) {
        int folder = ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_folder = platform::UniqueFd(folder);
    }

    bool passes(const GameFile& file) {
        if (!is_plain_relative(file.relative))
            return false;
        struct stat st;
        if (!m_fallback) {
            if (!m_folder)
                return false;
            auto fd = resolve_beneath(m_folder.get(), file.relative, m_fallback);
            if (fd) {
                if (::fstat(fd->get(), &st) != 0)
                    return false;
                return is_expected_file(st, file);
            }
            if (!m_fallback)
                return false;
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
    static bool is_expected_file(const struct stat& st, const GameFile& file) {
        // Anything but a regular file (a folder, FIFO, socket or device) counts as missing or damaged.
        return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.bytes;
    }

    std::filesystem::path m_build;
    platform::UniqueFd m_folder;
    bool m_fallback;
};

bool hash_matches(const std::filesystem::path& build, const GameFile& file) {
    auto digest = sha256_file(build / file.relative);
    return digest && *digest == file.sha256;
}

// The index of the first of files[0, count) whose content does not match, or `count` when all do. Files
// are hashed on several threads; a file after a known failure is not hashed at all.
std::size_t first_hash_failure(const std::filesystem::path& build, const std::vector<GameFile>& files,
                               std::size_t count) {
    unsigned threads =
        std::min<unsigned>({std::max(1u, std::thread::hardware_concurrency()), MAX_HASH_THREADS,
                            static_cast<unsigned>(std::min<std::size_t>(count, MAX_HASH_THREADS))});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!hash_matches(build, files[i]))
                return i;
        }
        return count;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{count};
    auto work = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count || i > first_failure.load(std::memory_order_relaxed))
                return;
            if (hash_matches(build, files[i])) {
                continue;
            }
            std::size_t known = first_failure.load(std::memory_order_relaxed);
            while (i < known && !first_failure.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
    }
    return first_failure.load();
}

} // namespace

std::string damaged_file_text(const std::filesystem::path& relative) {
    return display_path(relative) + " is missing or damaged. Choose Repair.";
}

Result<void> verify_installation(const Installed& entry, WithHashes with_hashes) {
    if (!entry_is_complete(entry))
        return fail(std::string(INSTALLATION_INCOMPLETE));

    // The structure of every file first, in list order; the contents then only up to the first file that
    // failed, so the file named is the first in list order that fails any check.
    FileProbe probe(entry.build);
    std::size_t failed = entry.files.size();
    for (std::size_t i = 0; i < entry.files.size(); ++i) {
        if (!probe.passes(entry.files[i])) {
            failed = i;
            break;
        }
    }
    if (with_hashes == WithHashes::Yes)
        failed = first_hash_failure(entry.build, entry.files, failed);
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
