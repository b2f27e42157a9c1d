// A stand-in for the patch tool, for tests: it speaks the two command lines the launcher uses,
//
//   butler diff [--ignore=NAME]... OLD NEW PATCH        (writes PATCH and PATCH.sig)
//   butler apply --staging-dir DIR --dir OUT --signature SIG PATCH OLD
//
// with patch and signature files of its own simple format, and `apply` checks the folder it rebuilt
// against the signature file as the real tool does. Environment variables script it:
//
//   STAND_IN_BUTLER_LOG_DIR   each run writes run-N.args (its arguments, each ended by NUL) and run-N.state
//                             (what it saw: whether standard input was closed, the old build of `apply`)
//   STAND_IN_BUTLER_EXIT      exit with this code at once (after logging)
//   STAND_IN_BUTLER_SIGNAL    end by this signal at once (after logging)
//   STAND_IN_BUTLER_FLOOD     write this many bytes to standard output and standard error first
//   STAND_IN_BUTLER_GATE      a FIFO: read it to its end before working, so a test holds the run there
//   STAND_IN_BUTLER_CORRUPT   `apply` damages the first file it writes, so the signature check fails
//
// Formats (paths relative, '/'-separated, hexadecimal; modes the permission bits in octal):
//   signature: "stand-in signature 2\n", then "D <mode> <path>\n" per folder and
//              "F <mode> <bytes> <sha256> <path>\n" per file, sorted by path
//   patch:     "stand-in patch 2\n", then "D <mode> <path>\n", "C <mode> <bytes> <sha256> <path>\n" (the
//              same file of the old build, unchanged) or "W <mode> <bytes> <path>\n" followed by the bytes
//              and "\n"
//
// Modes travel with the files as they do in the real tool's format: `apply` gives every file and folder
// the mode `diff` saw, so a game executable comes out executable, and the signature check compares the
// modes as far as the file system of the rebuilt folder keeps them (all, only the executable bit, or none).

#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SIGNATURE_HEADER = "stand-in signature 2";
constexpr std::string_view PATCH_HEADER = "stand-in patch 2";
// The bits a patch carries: permissions only, no file type, set-id or sticky bits.
constexpr unsigned MODE_BITS = 0777;

[[noreturn]] void die(int code, const std::string& message) {
    std::fprintf(stderr, "butler: %s\n", message.c_str());
    std::exit(code);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die(1, "cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        die(1, "cannot write " + path.string());
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        die(1, "sha256 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 15]);
    }
    return text;
}

std::string to_hex(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
    return out;
}

std::string mode_text(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", mode & MODE_BITS);
    return text;
}

unsigned read_mode(std::istream& fields) {
    unsigned mode = 0;
    if (!(fields >> std::oct >> mode >> std::dec) || mode > MODE_BITS)
        die(1, "bad mode in file");
    return mode;
}

// A drive formatted for Windows refuses a mode change it cannot hold (ENOSYS through fusefat, EPERM from
// the kernel's FAT drivers) or takes it without effect; what it keeps is judged by kept_mode_bits.
void set_mode(const fs::path& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) == 0 || errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP)
        return;
    die(1, "cannot set the mode of " + path.string());
}

unsigned mode_of(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        die(1, "cannot read the mode of " + path.string());
    return status.st_mode & MODE_BITS;
}

// Which permission bits the file system under `folder` keeps, tried on a file of its own there: every bit
// where a mode change takes and reads back as set (ext4, or NTFS with permissions); else the executable bit
// where a file made executable reads back so and one made without it does not (a drive that refuses a
// change but takes the mode a file is made with); else none (exFAT and NTFS show 0777 for everything).
unsigned kept_mode_bits(const fs::path& folder) {
    const fs::path with = folder / "mode-probe-x";
    const fs::path without = folder / "mode-probe";
    for (const auto& [probe, mode] : {std::pair{with, 0700u}, std::pair{without, 0600u}}) {
        ::unlink(probe.c_str());
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0)
            die(1, "cannot make " + probe.string());
        ::close(fd);
    }
    unsigned kept = 0;
    if (::chmod(without.c_str(), 0640) == 0 && mode_of(without) == 0640 &&
        ::chmod(without.c_str(), 0705) == 0 && mode_of(without) == 0705)
        kept = MODE_BITS;
    else if ((mode_of(with) & 0100) != 0 && (mode_of(without) & 0100) == 0)
        kept = 0100;
    ::unlink(with.c_str());
    ::unlink(without.c_str());
    return kept;
}

std::string from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        die(1, "bad path in file");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    if (out.empty() || out.front() == '/' || fs::path(out).lexically_normal().string().starts_with(".."))
        die(1, "path leaves the build: " + out);
    return out;
}

struct Entry {
    bool folder = false;
    unsigned mode = 0;
    std::uint64_t bytes = 0;
    std::string sha256;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries with only the mode bits in `kept`.
std::map<std::string, Entry> with_mode_bits(std::map<std::string, Entry> entries, unsigned kept) {
    for (auto& [relative, entry] : entries)
        entry.mode &= kept;
    return entries;
}

// Every entry below `root` by relative path, sorted; links and special files are refused. Top-level
// names in `ignored` are left out with everything below them.
std::map<std::string, Entry> walk(const fs::path& root, const std::set<std::string>& ignored = {}) {
    std::map<std::string, Entry> entries;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path folder = pending.back();
        pending.pop_back();
        for (const auto& item : fs::directory_iterator(folder)) {
            std::string relative = item.path().lexically_relative(root).generic_string();
            if (folder == root && ignored.contains(item.path().filename().string()))
                continue;
            auto status = item.symlink_status();
            const unsigned mode = static_cast<unsigned>(status.permissions()) & MODE_BITS;
            if (fs::is_symlink(status))
                die(1, "links are not supported: " + relative);
            if (fs::is_directory(status)) {
                entries[relative] = Entry{true, mode, 0, {}};
                pending.push_back(item.path());
            } else if (fs::is_regular_file(status)) {
                std::string content = read_all(item.path());
                entries[relative] = Entry{false, mode, content.size(), sha256_hex(content)};
            } else {
                die(1, "special files are not supported: " + relative);
            }
        }
    }
    return entries;
}

std::string signature_text(const std::map<std::string, Entry>& entries) {
    std::string text = std::string(SIGNATURE_HEADER) + "\n";
    for (const auto& [relative, entry] : entries) {
        if (entry.folder)
            text += "D " + mode_text(entry.mode) + " " + to_hex(relative) + "\n";
        else
            text += "F " + mode_text(entry.mode) + " " + std::to_string(entry.bytes) + " " + entry.sha256 +
                    " " + to_hex(relative) + "\n";
    }
    return text;
}

std::map<std::string, Entry> read_signature(const fs::path& path) {
    std::istringstream in(read_all(path));
    std::string line;
    if (!std::getline(in, line) || line != SIGNATURE_HEADER)
        die(1, "not a signature file: " + path.string());
    std::map<std::string, Entry> entries;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, hex;
        Entry entry;
        fields >> kind;
        if (kind == "D") {
            entry.folder = true;
            entry.mode = read_mode(fields);
            fields >> hex;
        } else if (kind == "F") {
            entry.mode = read_mode(fields);
            fields >> entry.bytes >> entry.sha256 >> hex;
        } else {
            die(1, "bad signature line");
        }
        entries[from_hex(hex)] = entry;
    }
    return entries;
}

int make_patch(const std::vector<std::string>& args) {
    std::set<std::string> ignored;
    std::vector<std::string> positional;
    for (const std::string& arg : args) {
        if (arg.starts_with("--ignore="))
            ignored.insert(arg.substr(9));
        else if (arg.starts_with("--"))
            die(2, "diff: unknown option " + arg);
        else
            positional.push_back(arg);
    }
    if (positional.size() != 3)
        die(2, "diff: want OLD NEW PATCH");
    const fs::path old_build = positional[0], new_build = positional[1], patch = positional[2];
    if (!fs::is_directory(old_build) || !fs::is_directory(new_build))
        die(1, "diff: OLD and NEW must be folders");

    auto old_entries = walk(old_build);
    auto new_entries = walk(new_build, ignored);
    std::string text = std::string(PATCH_HEADER) + "\n";
    for (const auto& [relative, entry] : new_entries) {
        const std::string mode = mode_text(entry.mode);
        if (entry.folder) {
            text += "D " + mode + " " + to_hex(relative) + "\n";
            continue;
        }
        auto old = old_entries.find(relative);
        if (old != old_entries.end() && !old->second.folder && old->second.sha256 == entry.sha256) {
            text += "C " + mode + " " + std::to_string(entry.bytes) + " " + entry.sha256 + " " +
                    to_hex(relative) + "\n";
            continue;
        }
        text += "W " + mode + " " + std::to_string(entry.bytes) + " " + to_hex(relative) + "\n";
        text += read_all(new_build / relative) + "\n";
    }
    write_all(patch, text);
    write_all(patch.string() + ".sig", signature_text(new_entries));
    return 0;
}

int apply_patch(const std::vector<std::string>& args, std::ofstream* state) {
    std::optional<fs::path> staging_dir, out_dir, signature;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> fs::path {
            if (i + 1 >= args.size())
                die(2, "apply: " + args[i] + " wants a value");
            return args[++i];
        };
        if (args[i] == "--staging-dir")
            staging_dir = value();
        else if (args[i] == "--dir")
            out_dir = value();
        else if (args[i] == "--signature")
            signature = value();
        else if (args[i].starts_with("--"))
            die(2, "apply: unknown option " + args[i]);
        else
            positional.push_back(args[i]);
    }
    if (!staging_dir || !out_dir || !signature || positional.size() != 2)
        die(2, "apply: want --staging-dir DIR --dir OUT --signature SIG PATCH OLD");
    const fs::path patch = positional[0], old_build = positional[1];

    if (state) {
        std::error_code error;
        if (!fs::is_directory(old_build, error))
            *state << "old: missing\n";
        else if (fs::is_empty(old_build, error))
            *state << "old: empty\n";
        else
            *state << "old: filled\n";
        state->flush();
    }
    if (!fs::is_directory(old_build))
        die(1, "apply: the old build is missing");
    fs::create_directories(*staging_dir);
    fs::create_directories(*out_dir);

    const std::string text = read_all(patch);
    std::size_t at = 0;
    auto next_line = [&]() -> std::optional<std::string> {
        if (at >= text.size())
            return std::nullopt;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            die(1, "apply: truncated patch");
        std::string line = text.substr(at, end - at);
        at = end + 1;
        return line;
    };
    if (next_line() != PATCH_HEADER)
        die(1, "apply: not a patch file");
    bool damaged = std::getenv("STAND_IN_BUTLER_CORRUPT") == nullptr;
    // Folder modes are set once every file is written, deepest first, so a folder without write
    // permission still receives its files.
    std::map<fs::path, unsigned> folder_modes;
    while (auto line = next_line()) {
        std::istringstream fields(*line);
        std::string kind, hex, sha;
        std::uint64_t bytes = 0;
        fields >> kind;
        const unsigned mode = read_mode(fields);
        if (kind == "D") {
            fields >> hex;
            const fs::path folder = *out_dir / from_hex(hex);
            fs::create_directories(folder);
            folder_modes[folder] = mode;
            continue;
        }
        std::string content;
        if (kind == "C") {
            fields >> bytes >> sha >> hex;
            content = read_all(old_build / from_hex(hex));
            if (sha256_hex(content) != sha)
                die(1, "apply: the old build does not match the patch");
        } else if (kind == "W") {
            fields >> bytes >> hex;
            if (text.size() - at < bytes + 1)
                die(1, "apply: truncated patch");
            content = text.substr(at, bytes);
            at += bytes + 1;
        } else {
            die(1, "apply: bad patch line");
        }
        if (!damaged && !content.empty()) {
            content[0] = static_cast<char>(content[0] ^ 1);
            damaged = true;
        }
        fs::path target = *out_dir / from_hex(hex);
        fs::create_directories(target.parent_path());
        // Made with its mode, so a drive that refuses a later change still gets the executable bit.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode | 0200);
        if (fd < 0)
            die(1, "cannot write " + target.string());
        ::close(fd);
        write_all(target, content);
        set_mode(target, mode);
    }
    for (auto folder = folder_modes.rbegin(); folder != folder_modes.rend(); ++folder)
        set_mode(folder->first, folder->second);

    // As the real tool checks a build on a drive formatted for Windows: the contents always, the modes
    // only as far as the drive keeps them.
    const unsigned kept = kept_mode_bits(*staging_dir);
    if (with_mode_bits(walk(*out_dir), kept) != with_mode_bits(read_signature(*signature), kept))
        die(1, "apply: the rebuilt folder does not match its signature");
    return 0;
}

// A new run-N file pair in the log folder; N counts up from 1 across runs.
std::optional<std::ofstream> log_run(const std::vector<std::string>& args) {
    const char* folder = std::getenv("STAND_IN_BUTLER_LOG_DIR");
    if (!folder)
        return std::nullopt;
    for (int n = 1;; ++n) {
        fs::path base = fs::path(folder) / ("run-" + std::to_string(n));
        int fd = ::open((base.string() + ".args").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            die(1, "cannot log");
        }
        std::string all;
        for (const std::string& arg : args)
            all += arg + '\0';
        if (::write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size()))
            die(1, "cannot log");
        ::close(fd);
        std::ofstream state(base.string() + ".state");
        char byte;
        state << "stdin: " << (::read(0, &byte, 1) == 0 ? "closed" : "open") << "\n";
        return state;
    }
}

void flood(const char* amount) {
    std::size_t left = std::strtoull(amount, nullptr, 10);
    const std::string block(65536, 'x');
    while (left > 0) {
        std::size_t n = std::min(left, block.size());
        if (::write(1, block.data(), n) < 0 || ::write(2, block.data(), n) < 0)
            die(1, "cannot flood");
        left -= n;
    }
}

void wait_at_gate(const char* fifo) {
    int fd = ::open(fifo, O_RDONLY);
    if (fd < 0)
        die(1, "cannot open the gate");
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto state = log_run(args);
    if (const char* code = std::getenv("STAND_IN_BUTLER_EXIT"))
        return std::atoi(code);
    if (const char* signal = std::getenv("STAND_IN_BUTLER_SIGNAL")) {
        ::signal(std::atoi(signal), SIG_DFL);
        ::raise(std::atoi(signal));
    }
    if (const char* amount = std::getenv("STAND_IN_BUTLER_FLOOD"))
        flood(amount);
    if (const char* fifo = std::getenv("STAND_IN_BUTLER_GATE"))
        wait_at_gate(fifo);

    if (args.empty())
        die(2, "want a command");
    const std::string command = args.front();
    args.erase(args.begin());
    try {
        if (command == "diff")
            return make_patch(args);
        if (command == "apply")
            return apply_patch(args, state ? &*state : nullptr);
    } catch (const std::exception& error) {
        die(1, error.what());
    }
    die(2, "unknown command " + command);
}
