// Patching with the stand-in butler as a real child process: its command lines and exit statuses, a
// package downloaded by the system curl from a loopback server and rebuilt, and local patches between an
// installed build and an export.

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/butler.hpp"
#include "install/journal/journal.hpp"
#include "install/managed_folder.hpp"
#include "install/verify.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#include "support/loopback_relay.hpp"
#include "support/stand_in_butler.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

// Path of the butler executable every case here runs, taken from STAND_IN_BUTLER_PATH; the program
// logs its runs only while STAND_IN_BUTLER_LOG_DIR is set.
const fs::path STAND_IN = STAND_IN_BUTLER_PATH;

// Every entry below `folder` with its permission bits and the content of each file ("/" for folders), to
// compare two builds.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    // Ordered by relative path, so two trees compare equal only when they hold the same names with
    // the same modes and contents.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string relative = entry.path().lexically_relative(folder).string();
        // symlink_status reads an entry's own mode rather than a link target's, and the 0777 mask
        // drops the file-type, setuid and sticky bits; to_string below writes the mode in decimal,
        // so 0755 becomes "493".
        const auto mode = static_cast<unsigned>(entry.symlink_status().permissions()) & 0777;
        // A folder's value is its mode and "/", so an empty folder such as saves-template still
        // counts; a file's value is its mode, a space and its whole content, e.g. "292 eos
        // library" for a 0444 file.
        tree[relative] = std::to_string(mode) + " " + (entry.is_directory() ? "/" : read_bytes(entry.path()));
    }
    return tree;
}

// Permission bits alone, so the result compares directly with octal literals such as 0755u.
unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 0777;
}

using Files = std::map<std::string, std::string>;

void write_files(const fs::path& folder, const Files& files) {
    // Made first so that a call with no files still leaves the folder in place.
    fs::create_directories(folder);
    for (const auto& [relative, content] : files)
        write_bytes(folder / relative, content);
}

// The four files every build of 1.x lists, and some data.
Files game_files(const std::string& version) {
    // Only the pack's content and the voice file's name depend on the version, so between two
    // builds one file changes, one is replaced by another, and the rest, including the 5000-byte
    // music file, stay the same for a delta to skip.
    return {{"Ulvenard.exe", "the game, unchanged since 1.0"},
            {"Ulvenard.pck", "pack of " + version + std::string(3000, 'p')},
            {"ulvenard_eos.dll", "eos library"},
            {"EOSSDK-Win64-Shipping.dll", "sdk library"},
            {"data/music.ogg", std::string(5000, 'm')},
            {"data/voice/" + version + ".ogg", "voice of " + version}};
}

// One logged run of the butler program: the arguments it received and the state text it wrote,
// such as "stdin: closed\n".
struct ButlerRun {
    std::vector<std::string> args;
    std::string state;
};

// Progress reports kept whole, since the label is only borrowed for one report. Reports may come from a
// worker thread while the test looks.
class Reports {
public:
    struct Report {
        std::string label;
        std::uint64_t bytes;
        std::optional<std::uint64_t> total;
        // Defaulted equality lets whole reports be compared with EXPECT_EQ and searched with
        // std::ranges::find.
        friend bool operator==(const Report&, const Report&) = default;
    };

    // The lambda captures this, so the Reports object must outlive every use of the sink it hands
    // out; each report is appended under the mutex.
    ProgressSink sink() {
        return [this](const DownloadProgress& progress) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back({std::string(progress.label), progress.bytes, progress.total});
        };
    }
    // A copy taken under the lock, so a snapshot stays fixed while later reports keep arriving.
    std::vector<Report> all() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    // Mutable so that the const all() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
};

class Butler : public ::testing::Test {
protected:
    // Clearing the butler variables first keeps a setting such as STAND_IN_BUTLER_EXIT from
    // carrying over into this test; LOG_DIR then makes each butler run record its arguments and
    // state in m_log.
    void SetUp() override {
        ulvenard::testing::clear_stand_in_butler_variables();
        ASSERT_TRUE(ensure_managed_folder(m_managed));
        fs::create_directories(m_log);
        ::setenv("STAND_IN_BUTLER_LOG_DIR", m_log.c_str(), 1);
    }
    // Clears again, which covers a variable a test set but did not unset itself, such as
    // STAND_IN_BUTLER_CORRUPT.
    void TearDown() override { ulvenard::testing::clear_stand_in_butler_variables(); }

    std::vector<ButlerRun> runs() const {
        std::vector<ButlerRun> found;
        // Reads run-1, run-2 and so on, stopping at the first number without a .args file, so the
        // count holds only while the log's numbering has no gap.
        for (int n = 1; fs::exists(m_log / ("run-" + std::to_string(n) + ".args")); ++n) {
            const std::string base = (m_log / ("run-" + std::to_string(n))).string();
            ButlerRun run;
            const std::string all = read_bytes(base + ".args");
            // Arguments are NUL-terminated: "diff\0a\0" yields {"diff", "a"}, and any trailing
            // text without a final NUL is not taken.
            for (std::size_t start = 0, nul; (nul = all.find('\0', start)) != std::string::npos;
                 start = nul + 1)
                run.args.push_back(all.substr(start, nul - start));
            run.state = read_bytes(base + ".state");
            found.push_back(std::move(run));
        }
        return found;
    }

    // A patch and its signature made by the stand-in itself, outside the log, for the tests to serve.
    std::pair<std::string, std::string> make_patch(const fs::path& old_build, const fs::path& new_build) {
        // Cleared on each call so that an earlier p or p.sig cannot be read back for this pair of
        // builds.
        const fs::path folder = m_location / "made-patches";
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::unsetenv("STAND_IN_BUTLER_LOG_DIR");
        auto made =
            run_butler({STAND_IN, {"diff", old_build.string(), new_build.string(), (folder / "p").string()}});
        ::setenv("STAND_IN_BUTLER_LOG_DIR", m_log.c_str(), 1);
        // EXPECT rather than ASSERT, since this helper returns a value; a failed diff shows here,
        // and the reads below then find no files.
        EXPECT_TRUE(made) << made.error();
        // First the patch, then its signature.
        return {read_bytes(folder / "p"), read_bytes(folder / "p.sig")};
    }

    // An installed, intact build of `version` in the managed folder.
    Installed install_build(const std::string& version, const Files& files) {
        Installed entry;
        // Only recorded; this path is not created here.
        entry.source = "/exports/" + version;
        entry.parent = m_location;
        // The build folder is named by its version, so it appears as "1.0.0" among the managed
        // folder's names.
        entry.build = m_managed / version;
        entry.version = core::Version::parse(version).value();
        write_files(entry.build, files);
        for (const auto& [relative, content] : files)
            entry.files.push_back(game_file(entry.build, relative).value());
        return entry;
    }

    // Only the marker and what the test put there: no download or staging folder left behind, and no
    // journal, which lies beside the record. A staging folder still held keeps its journal note there.
    void expect_managed_folder_clean(const std::vector<std::string>& builds = {}) {
        // The marker is always expected; the names the test passes are added and the list sorted
        // before it is compared with the folder's listing.
        std::vector<std::string> expected{".ulvenard-launcher"};
        expected.insert(expected.end(), builds.begin(), builds.end());
        std::ranges::sort(expected);
        EXPECT_EQ(names_in(m_managed), expected);
        std::vector<std::string> notes;
        // Names starting "build-" are staging folders; each one still held must have a note of the
        // same name in the journal folder beside the record.
        for (const std::string& name : builds) {
            if (name.starts_with("build-"))
                notes.push_back(name);
        }
        // The journal folder is checked only when a staging folder is expected.
        if (!notes.empty()) {
            EXPECT_EQ(names_in(journal_of(m_record, m_managed)), notes);
        }
    }

    // The members depend on the ones declared before them, so their order must stay: the temporary
    // root, then the location inside it, then the paths built from that location.
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "butler-test-").value();
    // canonical resolves any symlink in the temporary folder's path, so paths built from it
    // compare equal as strings with paths the butler program receives.
    fs::path m_location = fs::canonical(m_root.path());
    fs::path m_managed = managed_folder_of(m_location);
    fs::path m_record = m_location / "data" / "install.json";
    fs::path m_log = m_location / "log";
};

TEST_F(Butler, StandInRebuildsWhatItDiffedAndRefusesADamagedResult) {
    const fs::path empty = m_location / "empty";
    const fs::path old_build = m_location / "old";
    const fs::path new_build = m_location / "new";
    fs::create_directories(empty);
    write_files(old_build, game_files("1.0.0"));
    write_files(new_build, game_files("1.1.0"));
    // An empty folder present only in the new build, so that folder creation and its 0555 mode are
    // carried by the patch.
    fs::create_directories(new_build / "saves-template");
    // Modes travel with the files: the executable stays executable, and a read-only file or folder, or
    // one of its owner alone, comes out as it went in, in full builds and deltas alike.
    const std::map<std::string, fs::perms> modes = {{"Ulvenard.exe", fs::perms(0755)},
                                                    {"ulvenard_eos.dll", fs::perms(0444)},
                                                    {"data/voice", fs::perms(0700)},
                                                    {"saves-template", fs::perms(0555)}};
    // Set after all writes, since a 0444 file or a 0555 folder could not be written afterwards.
    for (const auto& [relative, mode] : modes)
        fs::permissions(new_build / relative, mode);

    // Each call overwrites release.pwr and its signature in "in", which is also the folder passed
    // to butler_apply_arguments; the checkpoints check below relies on that.
    auto apply_into = [&](const fs::path& out, const fs::path& old,
                          const std::pair<std::string, std::string>& p) {
        write_bytes(m_location / "in" / "release.pwr", p.first);
        write_bytes(m_location / "in" / "release.pwr.sig", p.second);
        return run_butler(
            {STAND_IN, butler_apply_arguments(old, m_location / "in", out, m_location / "in/release.pwr",
                                              m_location / "in/release.pwr.sig")});
    };

    // A full build is a diff from an empty folder, so it carries every byte of the new build.
    const auto full = make_patch(empty, new_build);
    const auto delta = make_patch(old_build, new_build);
    // The delta leaves out what old and new share, so it is smaller than the full patch.
    EXPECT_LT(delta.first.size(), full.first.size());
    // Both signatures are asserted equal, as both describe the same new build.
    EXPECT_EQ(delta.second, full.second);

    ASSERT_TRUE(apply_into(m_location / "out-full", empty, full));
    EXPECT_EQ(tree_of(m_location / "out-full"), tree_of(new_build));
    EXPECT_EQ(mode_of(m_location / "out-full" / "Ulvenard.exe"), 0755u);
    // The apply leaves a checkpoints folder in the folder passed as the second path, here "in".
    EXPECT_TRUE(fs::is_directory(m_location / "in" / "checkpoints"));
    ASSERT_TRUE(apply_into(m_location / "out-delta", old_build, delta));
    EXPECT_EQ(tree_of(m_location / "out-delta"), tree_of(new_build));

    // A run that ends with a non-zero status reports BUTLER_FAILED followed by the exit code.
    const std::string failed = std::string(BUTLER_FAILED) + "exit code: 1";
    // A delta applied over the wrong base is refused with exit code 1.
    auto over_wrong_base = apply_into(m_location / "out-wrong", empty, delta);
    ASSERT_FALSE(over_wrong_base);
    EXPECT_EQ(over_wrong_base.error(), failed);

    ::setenv("STAND_IN_BUTLER_CORRUPT", "1", 1);
    auto damaged = apply_into(m_location / "out-damaged", empty, full);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), failed);
}

TEST_F(Butler, RunButlerReportsHowButlerEnded) {
    // A script without its execute bit, so starting it fails with EACCES.
    write_bytes(m_location / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string name;
        const char* variable;
        const char* value;
        fs::path program;
        std::string error;
    };
    // Failed starts report only the system's error text, without BUTLER_FAILED; a run that started
    // but ended badly reports BUTLER_FAILED with its exit code or signal.
    const Case cases[] = {
        {"exit code 1", "STAND_IN_BUTLER_EXIT", "1", STAND_IN, std::string(BUTLER_FAILED) + "exit code: 1"},
        {"exit code 3", "STAND_IN_BUTLER_EXIT", "3", STAND_IN, std::string(BUTLER_FAILED) + "exit code: 3"},
        {"killed", "STAND_IN_BUTLER_SIGNAL", "9", STAND_IN,
         std::string(BUTLER_FAILED) + "signal: 9 (SIGKILL)"},
        {"missing", nullptr, nullptr, m_location / "no-butler", platform::os_error_text(ENOENT)},
        {"not executable", nullptr, nullptr, m_location / "not-executable", platform::os_error_text(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each variable is unset right after its run and before the assertions, so a failing case
        // cannot carry its setting into the next one.
        if (c.variable)
            ::setenv(c.variable, c.value, 1);
        auto ran = run_butler({c.program, {"diff", "a", "b", "c"}});
        if (c.variable)
            ::unsetenv(c.variable);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), c.error);
    }
}

TEST_F(Butler, RunButlerDrainsFloodedOutputAndGivesAClosedInput) {
    write_files(m_location / "new", {{"a", "b"}});
    fs::create_directories(m_location / "empty");
    // Far more than a pipe holds, on both streams: butler would block forever if either went unread.
    ::setenv("STAND_IN_BUTLER_FLOOD", "8388608", 1);
    auto ran = run_butler({STAND_IN,
                           {"diff", (m_location / "empty").string(), (m_location / "new").string(),
                            (m_location / "release.pwr").string()}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(fs::exists(m_location / "release.pwr.sig"));
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    // The program reports its standard input as closed, so a read from it ends at once instead of
    // waiting.
    EXPECT_EQ(all[0].state, "stdin: closed\n");
}

TEST_F(Butler, ApplyRebuildsIntoANewStagingFolder) {
    const fs::path old_build = m_location / "empty";
    fs::create_directories(old_build);
    write_files(m_location / "new", game_files("1.0.0"));
    const auto patch = make_patch(old_build, m_location / "new");
    const fs::path download = m_location / "download";
    write_bytes(download / "release.pwr", patch.first);
    write_bytes(download / "release.pwr.sig", patch.second);

    // butler_apply makes the staging folder itself, inside the managed folder, and passes its path
    // as the output.
    auto staging = butler_apply(STAND_IN, old_build, m_record, m_managed, download, download / "release.pwr",
                                download / "release.pwr.sig");
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_TRUE(paths_equal(staging->path().parent_path(), m_managed));
    EXPECT_TRUE(staging->path().filename().string().starts_with("build-"));
    EXPECT_EQ(tree_of(staging->path()), tree_of(m_location / "new"));
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].args, butler_apply_arguments(old_build, download, staging->path(),
                                                  download / "release.pwr", download / "release.pwr.sig"));

    ::setenv("STAND_IN_BUTLER_EXIT", "1", 1);
    auto failed = butler_apply(STAND_IN, old_build, m_record, m_managed, download, download / "release.pwr",
                               download / "release.pwr.sig");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::string(BUTLER_FAILED) + "exit code: 1");
    // Two runs in all: the failed apply was still started and logged.
    EXPECT_EQ(runs().size(), 2u);
    expect_managed_folder_clean({staging->path().filename().string()});
}

class PackageDownload : public Butler {
protected:
    // A base 1.0.0 build is installed, and both a full patch and a delta towards 1.1.0 are made
    // and served by the relay under fixed names.
    void SetUp() override {
        Butler::SetUp();
        fs::create_directories(m_location / "empty");
        m_base = install_build("1.0.0", game_files("1.0.0"));
        write_files(m_location / "new", game_files("1.1.0"));
        m_full = make_patch(m_location / "empty", m_location / "new");
        m_delta = make_patch(m_base.build, m_location / "new");
        m_relay.serve_as("full.pwr", m_full.first);
        m_relay.serve_as("full.pwr.sig", m_full.second);
        m_relay.serve_as("delta.pwr", m_delta.first);
        m_relay.serve_as("delta.pwr.sig", m_delta.second);
    }

    Artifact artifact(const std::string& name, const std::string& content) const {
        // Each artifact lists its URL, its exact size and the SHA-256 of its content, which
        // download_and_apply_package checks against what it receives.
        return Artifact{m_relay.url(name), content.size(), sha256_hex(content)};
    }
    Package full_package() const {
        return {artifact("full.pwr", m_full.first), artifact("full.pwr.sig", m_full.second)};
    }
    Package delta_package() const {
        return {artifact("delta.pwr", m_delta.first), artifact("delta.pwr.sig", m_delta.second)};
    }

    Installed m_base;
    std::pair<std::string, std::string> m_full;
    std::pair<std::string, std::string> m_delta;
    ulvenard::testing::LoopbackRelay m_relay;
    Downloader m_downloader;
    Reports m_reports;
};

// The reports of one package: {label, 0, total} first, sizes that only grow, the patch's own size at the
// switch to the signature, {label, total, total} and then the install step without a total.
void expect_package_progress(const std::vector<Reports::Report>& reports, const std::string& label,
                             const Package& package) {
    // Patch and signature share one progress total: with a patch of P bytes and a signature of S
    // bytes, every download report has total P + S.
    const std::uint64_t total = package.patch.bytes + package.signature.bytes;
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), (Reports::Report{label, 0, total}));
    // The download ends on {label, total, total}, followed by one install-step report without a
    // total.
    EXPECT_EQ(reports[reports.size() - 2], (Reports::Report{label, total, total}));
    EXPECT_EQ(reports.back(), (Reports::Report{"Verifying and installing game files", 0, std::nullopt}));
    // Runs over every report but the last, checking that the label and total hold and that the
    // byte count never falls.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].label, label);
        EXPECT_EQ(reports[i].total, total);
        EXPECT_LE(reports[i - 1].bytes, reports[i].bytes);
    }
    // One report lands exactly on the patch's size, where the download moves from the patch to its
    // signature.
    EXPECT_NE(std::ranges::find(reports, Reports::Report{label, package.patch.bytes, total}), reports.end());
}

TEST_F(PackageDownload, FullBuildIsRebuiltOverAnEmptyFolder) {
    // std::nullopt as the base build selects a full rebuild over an empty folder.
    auto staging = download_and_apply_package(m_downloader, full_package(), STAND_IN, std::nullopt, m_record,
                                              m_managed, m_reports.sink());
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_EQ(tree_of(staging->path()), tree_of(m_location / "new"));
    expect_package_progress(m_reports.all(), "Downloading game files", full_package());

    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    const std::vector<std::string>& args = all[0].args;
    // The apply's nine arguments place its third one inside the download folder, whose parent is
    // the managed folder.
    ASSERT_EQ(args.size(), 9u);
    const fs::path download = fs::path(args[2]).parent_path();
    EXPECT_TRUE(paths_equal(download.parent_path(), m_managed));
    // The download folder inside the managed folder is named with a ".tmp" prefix.
    EXPECT_TRUE(download.filename().string().starts_with(".tmp"));
    EXPECT_EQ(args, butler_apply_arguments(download / "empty", download, staging->path(),
                                           download / "release.pwr", download / "release.pwr.sig"));
    // The old build given to the apply is an empty folder named "empty" inside the download
    // folder.
    EXPECT_EQ(all[0].state, "stdin: closed\nold: empty\n");
    // The download folder is removed once the apply ends.
    expect_managed_folder_clean({"1.0.0", staging->path().filename().string()});
}

TEST_F(PackageDownload, DeltaIsRebuiltOverTheGivenBuild) {
    auto staging = download_and_apply_package(m_downloader, delta_package(), STAND_IN, m_base.build, m_record,
                                              m_managed, m_reports.sink());
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_EQ(tree_of(staging->path()), tree_of(m_location / "new"));
    expect_package_progress(m_reports.all(), "Downloading game update", delta_package());

    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    // For a delta, the installed build itself is the last argument, the old build the patch
    // applies over.
    EXPECT_EQ(all[0].args.back(), m_base.build.string());
    EXPECT_EQ(all[0].state, "stdin: closed\nold: filled\n");
    // The base build still verifies with hashes, so applying the delta left it unchanged.
    EXPECT_TRUE(verify_installation(m_base, WithHashes::Yes));
    expect_managed_folder_clean({"1.0.0", staging->path().filename().string()});
}

TEST_F(PackageDownload, FailuresLeaveNoDownloadOrStagingFolder) {
    struct Case {
        std::string name;
        std::function<Package(Package)> change;
        const char* exit_code;
        fs::path butler;
        std::string error;
        std::size_t butler_runs;
    };
    const Case cases[] = {
        {"butler fails", [](Package p) { return p; }, "1", STAND_IN,
         std::string(BUTLER_FAILED) + "exit code: 1", 1},
        {"butler missing", [](Package p) { return p; }, nullptr, m_location / "no-butler",
         platform::os_error_text(ENOENT), 0},
        {"patch not on the relay",
         [](Package p) {
             // The relay has nothing under this name, so the download fails before butler is
             // started.
             p.patch.url += "-gone";
             return p;
         },
         nullptr, STAND_IN, std::string(PREVIEW_DOWNLOAD_FAILED), 0},
        {"signature with another digest",
         [](Package p) {
             // A digest that the served signature cannot match: verification fails after the
             // download, with no butler run.
             p.signature.sha256 = std::string(64, '0');
             return p;
         },
         nullptr, STAND_IN, std::string(GAME_FILE_FAILED_VERIFICATION), 0},
        {"patch larger than listed",
         [](Package p) {
             // Listing one byte less than the relay serves makes the download fail as too large.
             p.patch.bytes -= 1;
             return p;
         },
         nullptr, STAND_IN, std::string(PREVIEW_DOWNLOAD_FAILED), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so runs() counts only this case's runs from run-1.
        fs::remove_all(m_log);
        fs::create_directories(m_log);
        if (c.exit_code)
            ::setenv("STAND_IN_BUTLER_EXIT", c.exit_code, 1);
        auto staging = download_and_apply_package(m_downloader, c.change(full_package()), c.butler,
                                                  std::nullopt, m_record, m_managed, m_reports.sink());
        ::unsetenv("STAND_IN_BUTLER_EXIT");
        ASSERT_FALSE(staging);
        EXPECT_EQ(staging.error(), c.error);
        EXPECT_EQ(runs().size(), c.butler_runs);
        expect_managed_folder_clean({"1.0.0"});
    }
}

TEST_F(PackageDownload, NothingIsReportedWhileButlerRuns) {
    const fs::path gate = m_location / "gate";
    // A named pipe: butler blocks on opening it until the test opens the other end, which holds
    // butler mid-run.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ::setenv("STAND_IN_BUTLER_GATE", gate.c_str(), 1);

    std::optional<Result<StagingFolder>> result;
    // The package runs on a worker thread, since the test's own thread must open the gate.
    std::thread worker([&] {
        result = download_and_apply_package(m_downloader, full_package(), STAND_IN, std::nullopt, m_record,
                                            m_managed, m_reports.sink());
        // Should butler never have reached the gate, this lets the test's open below return, so the
        // failure shows instead of a hang.
        ::close(::open(gate.c_str(), O_RDONLY | O_NONBLOCK));
    });
    // Opening the gate for writing returns once butler has opened it: butler is running now.
    int fd = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Snapshot of the reports while butler is held at the gate.
    const auto while_running = m_reports.all();
    std::vector<std::string> download_folder;
    std::vector<std::string> managed = names_in(m_managed);
    // Lists the download folder while butler is running, before it is removed.
    for (const std::string& name : managed)
        if (name.starts_with(".tmp"))
            download_folder = names_in(m_managed / name);
    ::close(fd);
    worker.join();

    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    // No report arrives after butler starts: the list is the same after the run as during it.
    EXPECT_EQ(m_reports.all(), while_running);
    // The install-step report comes before butler is started.
    EXPECT_EQ(while_running.back().label, "Verifying and installing game files");
    // The marker, the installed build, the download and staging folders; their journal lies beside the
    // record.
    EXPECT_EQ(managed.size(), 4u);
    EXPECT_EQ(download_folder, (std::vector<std::string>{"empty", "release.pwr", "release.pwr.sig"}));
    expect_managed_folder_clean({"1.0.0", (*result)->path().filename().string()});
}

class LocalPatchFromExport : public Butler {
protected:
    // The export holds the new build, plus top-level archives and a folder named old.zip that the
    // diff must ignore, and data/pack.zip, which is nested and stays part of the build.
    void SetUp() override {
        Butler::SetUp();
        m_base = install_build("1.0.0", game_files("1.0.0"));
        m_export = m_location / "exports" / "1.1.0";
        write_files(m_export, game_files("1.1.0"));
        // Archives lying at the top of an export are never part of it, folders named so included.
        write_files(m_export,
                    {{"Game.ZIP", "archive"}, {"extras.zip", "archive"}, {"data/pack.zip", "packed data"}});
        fs::create_directories(m_export / "old.zip");

        m_entry.source = m_export;
        m_entry.parent = m_location;
        m_entry.version = core::Version::parse("1.1.0").value();
        for (const auto& [relative, content] : game_files("1.1.0"))
            m_entry.files.push_back(game_file(m_export, relative).value());
        // The nested archive is listed with the build's files, so it counts towards the full size.
        m_entry.files.push_back(game_file(m_export, "data/pack.zip").value());
        // The full size is the sum of every listed file, the number a patch must undercut.
        for (const GameFile& file : m_entry.files)
            m_full_bytes += file.bytes;
    }

    Installed m_base;
    fs::path m_export;
    Installed m_entry;
    std::uint64_t m_full_bytes = 0;
};

TEST_F(LocalPatchFromExport, PatchesTheInstalledBuildIntoTheExport) {
    // Succeeds only when the patch and its signature together are smaller than m_full_bytes.
    auto patched = try_local_patch(STAND_IN, m_entry, m_record, m_managed, m_full_bytes, m_base);
    ASSERT_TRUE(patched);
    // The staging folder becomes the entry's build folder.
    EXPECT_EQ(m_entry.build, patched->staging.path());
    EXPECT_TRUE(verify_installation(m_entry, WithHashes::Yes));
    EXPECT_EQ(patched->outcome.method, InstallMethod::Patch);
    EXPECT_EQ(patched->outcome.full_bytes, m_full_bytes);
    EXPECT_GT(patched->outcome.patch_bytes, 0u);
    EXPECT_LT(patched->outcome.patch_bytes, m_full_bytes);

    std::vector<std::string> ignores;
    for (const auto& entry : fs::directory_iterator(m_export)) {
        std::string name = entry.path().filename().string();
        // Matches both letter cases, and folders as well as files: Game.ZIP, extras.zip and
        // old.zip, hence three.
        if (name.ends_with(".zip") || name.ends_with(".ZIP"))
            ignores.push_back("--ignore=" + name);
    }
    EXPECT_EQ(ignores.size(), 3u);
    auto all = runs();
    // Two runs: the diff that makes the patch, then the apply.
    ASSERT_EQ(all.size(), 2u);
    std::vector<std::string> expected_diff{"diff"};
    expected_diff.insert(expected_diff.end(), ignores.begin(), ignores.end());
    // The diff writes into the download folder, which the apply then uses.
    const fs::path download = fs::path(all[0].args.back()).parent_path();
    expected_diff.insert(expected_diff.end(),
                         {m_base.build.string(), m_export.string(), (download / "release.pwr").string()});
    EXPECT_EQ(all[0].args, expected_diff);
    EXPECT_EQ(all[1].args, butler_apply_arguments(m_base.build, download, patched->staging.path(),
                                                  download / "release.pwr", download / "release.pwr.sig"));
    // The download folder is gone once the local patch ends.
    EXPECT_FALSE(fs::exists(download));

    // The outcome counts the patch and its signature, as the same diff makes them again.
    const fs::path again = m_location / "again";
    fs::create_directories(again);
    // The same diff written into "again"; its leading "diff" is dropped here and added back by the
    // lambda below, with logging off so runs() is unaffected.
    std::vector<std::string> diff_again = expected_diff;
    diff_again.back() = (again / "release.pwr").string();
    diff_again.erase(diff_again.begin());
    ::unsetenv("STAND_IN_BUTLER_LOG_DIR");
    ASSERT_TRUE(run_butler({STAND_IN, [&] {
                                std::vector<std::string> args{"diff"};
                                args.insert(args.end(), diff_again.begin(), diff_again.end());
                                return args;
                            }()}));
    // patch_bytes counts the patch together with its signature.
    EXPECT_EQ(patched->outcome.patch_bytes,
              fs::file_size(again / "release.pwr") + fs::file_size(again / "release.pwr.sig"));
    expect_managed_folder_clean({"1.0.0", patched->staging.path().filename().string()});
}

TEST_F(LocalPatchFromExport, UsedOnlyWhenSmallerThanTheFullSize) {
    // A full size of the largest 64-bit value lets any patch pass, which measures its size.
    auto measured = try_local_patch(STAND_IN, m_entry, m_record, m_managed,
                                    std::numeric_limits<std::uint64_t>::max(), m_base);
    ASSERT_TRUE(measured);
    const std::uint64_t patch_bytes = measured->outcome.patch_bytes;
    // Releasing the result removes its staging folder, as the clean check below confirms.
    measured.reset();

    // A patch exactly as large as the full size is refused: it must be strictly smaller.
    auto as_large = try_local_patch(STAND_IN, m_entry, m_record, m_managed, patch_bytes, m_base);
    EXPECT_FALSE(as_large);
    expect_managed_folder_clean({"1.0.0"});

    // One byte more in the full size and the same patch passes.
    auto one_byte_smaller = try_local_patch(STAND_IN, m_entry, m_record, m_managed, patch_bytes + 1, m_base);
    ASSERT_TRUE(one_byte_smaller);
    EXPECT_EQ(one_byte_smaller->outcome,
              (InstallOutcome{InstallMethod::Patch, patch_bytes, patch_bytes + 1}));
}

TEST_F(LocalPatchFromExport, EveryFailureIsSilentAndLeavesNothing) {
    struct Case {
        std::string name;
        // Each case changes its own copies of the butler path, the entry and the base.
        std::function<void(std::optional<fs::path>& butler, Installed& entry, Installed& base)> setup;
        std::size_t butler_runs;
    };
    const Case cases[] = {
        {"no butler", [](auto& butler, auto&, auto&) { butler.reset(); }, 0},
        {"butler missing", [&](auto& butler, auto&, auto&) { butler = m_location / "no-butler"; }, 0},
        {"butler is a folder", [&](auto& butler, auto&, auto&) { butler = m_location; }, 0},
        {"base build damaged",
         [](auto&, auto&, Installed& base) {
             // Same size, different bytes, so only a hash check notices the damage; no butler run
             // happens.
             write_bytes(base.build / "data/music.ogg", std::string(5000, 'M'));
         },
         0},
        {"diff fails", [](auto&, auto&, auto&) { ::setenv("STAND_IN_BUTLER_EXIT", "2", 1); }, 1},
        {"export folder gone", [](auto&, Installed& entry, auto&) { entry.source = "/no/such/export"; }, 0},
        {"patched build fails its check",
         [](auto&, Installed& entry, auto&) { entry.files[0].sha256 = std::string(64, 'a'); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_log);
        fs::create_directories(m_log);
        std::optional<fs::path> butler = STAND_IN;
        Installed entry = m_entry;
        Installed base = m_base;
        // base.build is the same folder as m_base.build, so damage done by a case is undone after
        // it by writing this content back.
        const std::string music = read_bytes(m_base.build / "data/music.ogg");
        c.setup(butler, entry, base);

        auto patched = try_local_patch(butler, entry, m_record, m_managed, m_full_bytes, base);
        ::unsetenv("STAND_IN_BUTLER_EXIT");
        EXPECT_FALSE(patched);
        EXPECT_EQ(runs().size(), c.butler_runs);
        expect_managed_folder_clean({"1.0.0"});
        write_bytes(m_base.build / "data/music.ogg", music);
    }
}

} // namespace
} // namespace ulvenard::install
