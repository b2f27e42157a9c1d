// Hashes one 1 GiB file with sha256_file and with `sha256sum`, checks that both agree and prints how
// many times faster the launcher's routine is. The file is written once into a temporary folder (under
// the folder given as the first argument, else the system's temporary folder) and removed at the end;
// both runs read it warm from the page cache, so the figure compares the hashing, not the disk.

#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{1} << 30;
constexpr std::size_t CHUNK = std::size_t{1} << 20;
const char* const SHA256SUM = "/usr/bin/sha256sum";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int give_up(const std::string& what) {
    std::fprintf(stderr, "bench_hash: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace ulvenard;
    platform::ignore_sigpipe();
    std::filesystem::path parent = argc > 1 ? std::filesystem::path(argv[1]) : platform::temp_folder();
    auto folder = TempFolder::create(parent, "bench-hash-");
    if (!folder)
        return give_up(folder.error());
    std::filesystem::path path = folder->path() / "one-gibibyte.bin";

    {
        // Not constant bytes, so nothing along the way can shortcut the work.
        auto file = platform::File::open(path, platform::OpenMode::CreateNew);
        if (!file)
            return give_up(file.error().text());
        std::string chunk(CHUNK, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t written = 0; written < FILE_BYTES; written += CHUNK) {
            for (auto& byte : chunk) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                byte = static_cast<char>(state >> 56);
            }
            if (auto put = file->write(chunk); !put)
                return give_up(put.error().text());
        }
        if (auto closed = file->close(); !closed)
            return give_up(closed.error().text());
    }

    // One untimed pass puts the file in the page cache for both contenders.
    if (auto warm = sha256_file(path); !warm)
        return give_up(warm.error().text());

    auto ours_start = Clock::now();
    auto ours = sha256_file(path);
    double ours_seconds = seconds_since(ours_start);
    if (!ours)
        return give_up(ours.error().text());

    platform::SpawnOptions options;
    options.program = SHA256SUM;
    options.arguments = {path.string()};
    options.stdout_mode = platform::Stdio::Pipe;
    auto tool_start = Clock::now();
    auto child = platform::Child::spawn(options);
    if (!child)
        return give_up(std::string("could not start sha256sum: ") + child.error().text());
    auto done = child->communicate({});
    double tool_seconds = seconds_since(tool_start);
    if (!done || !done->status || !done->status->success() || done->out.size() < 64)
        return give_up("sha256sum did not finish cleanly");

    std::string theirs = done->out.substr(0, 64);
    if (theirs != *ours)
        return give_up("digests differ: " + *ours + " against sha256sum's " + theirs);

    double gib = static_cast<double>(FILE_BYTES) / (1 << 30);
    std::printf("digest      %s\n", ours->c_str());
    std::printf("sha256_file %.3f s  %.2f GiB/s\n", ours_seconds, gib / ours_seconds);
    std::printf("sha256sum   %.3f s  %.2f GiB/s\n", tool_seconds, gib / tool_seconds);
    std::printf("ratio       %.2fx faster than sha256sum\n", tool_seconds / ours_seconds);
    return 0;
}
