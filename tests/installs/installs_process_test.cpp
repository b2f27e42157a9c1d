// Installs and repairs with the stand-in butler and the system curl as real child processes: an archive
// switch that patches the current build into the new export instead of copying it, and repairs of
// catalog downloads that fetch the full build again from a loopback relay named by a private catalog.

#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/activate.hpp"
#include "install/archive.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/journal/recovery.hpp"
#include "install/manage.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/play.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "official/catalogs.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "support/install_exports.hpp"

#include "support/drives.hpp"
#include "support/loopback_relay.hpp"
#include "support/stand_in_butler.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::activated;
using testing::BuildLocation;
using testing::complete_files;
using testing::FileSpec;
using testing::make_export;
using testing::names_in;
using testing::read_bytes;
using testing::tree_of;
using testing::version;
using testing::write_bytes;

const fs::path STAND_IN = STAND_IN_BUTLER_PATH;

using Relay = ulvenard::testing::LoopbackRelay;

// Progress reports kept whole, since the label is only borrowed for one report.
struct Report {
    std::string label;
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
    friend bool operator==(const Report&, const Report&) = default;
};

class WithButler : public ::testing::Test {
protected:
    void SetUp() override { ulvenard::testing::clear_stand_in_butler_variables(); }

    // The patch and signature the stand-in makes from `old_build` to `new_build`.
    std::pair<std::string, std::string> make_patch(const fs::path& old_build, const fs::path& new_build) {
        const fs::path folder = m_at.base() / "made-patches";
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto made =
            run_butler({STAND_IN, {"diff", old_build.string(), new_build.string(), (folder / "p").string()}});
        EXPECT_TRUE(made) << made.error();
        return {read_bytes(folder / "p"), read_bytes(folder / "p.sig")};
    }

    Library library() const { return read_library(m_at.record()).value(); }

    BuildLocation m_at;
};

TEST_F(WithButler, SwitchingPatchesTheCurrentBuildIntoTheOtherExport) {
    const fs::path archive = m_at.base() / "archive";
    const std::string big(200000, 'd');
    std::vector<FileSpec> files = complete_files();
    files.push_back({"data/level.pck", big});
    make_export(archive / "1.0.0", files);
    files.push_back({"data/new.ogg", "new in 1.1.0"});
    files.push_back({"old.zip", "left out of the build"});
    const fs::path newer = make_export(archive / "1.1.0", files);

    SwitchContext context{[this]() -> Result<fs::path> { return m_at.record(); },
                          []() -> Result<fs::path> { return STAND_IN; }};
    Game game;
    auto first = switch_release(game, context, archive, version("1.0.0"), m_at.location(), false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->method, InstallMethod::Full);

    auto patched = switch_release(game, context, archive, version("1.1.0"), m_at.location(), false);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(patched->method, InstallMethod::Patch);
    EXPECT_GT(patched->patch_bytes, 0u);
    EXPECT_LT(patched->patch_bytes, patched->full_bytes);

    const Installed current = library().current.value();
    EXPECT_EQ(current.build, m_at.managed() / "1.1.0");
    EXPECT_EQ(current.source, newer);
    EXPECT_EQ(verify_installation(current, WithHashes::Yes), Result<void>());
    auto expected = tree_of(newer);
    expected.erase("old.zip");
    expected["override.cfg"] = std::string(SHARED_SAVE_SETTINGS);
    EXPECT_EQ(tree_of(current.build), expected);
    // The base build is untouched, and no download or staging folder is left.
    EXPECT_EQ(verify_installation(library().versions.front(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.0.0", "1.1.0"}));

    // Repair never patches: it copies the export again.
    auto repaired = switch_release(game, context, archive, version("1.1.0"), m_at.location(), true);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(repaired->method, InstallMethod::Full);
}

TEST_F(WithButler, ReadOnlyFoldersGoWithTheirBuildWhenItIsRepairedOrUninstalled) {
    // Builds keep their modes: a local patch brings the export's 0555 folders into the build. For a player
    // who is not root nothing in such a folder can be deleted until its owner has write permission on it
    // again, so this tells only when run as such a player.
    const fs::path archive = m_at.base() / "archive";
    std::vector<FileSpec> files = complete_files();
    files.push_back({"data/level.pck", std::string(200000, 'd')});
    files.push_back({"data/saves/template.cfg", "template"});
    make_export(archive / "1.0.0", files);
    files.push_back({"data/new.ogg", "new in 1.1.0"});
    const fs::path newer = make_export(archive / "1.1.0", files);
    for (const fs::path& folder : {archive / "1.0.0" / "data" / "saves", archive / "1.0.0" / "data",
                                   newer / "data" / "saves", newer / "data"})
        fs::permissions(folder, fs::perms(0555));

    SwitchContext context{[this]() -> Result<fs::path> { return m_at.record(); },
                          []() -> Result<fs::path> { return STAND_IN; }};
    Game game;
    auto first = switch_release(game, context, archive, version("1.0.0"), m_at.location(), false);
    ASSERT_TRUE(first) << first.error();
    // A patch that fails after the patch tool wrote its read-only folders leaves no staging folder.
    Installed from_newer = library().current.value();
    from_newer.source = newer;
    from_newer.files.clear();
    ASSERT_TRUE(list_game_files(newer, newer, from_newer.files));
    ::setenv("STAND_IN_BUTLER_CORRUPT", "1", 1);
    auto refused =
        try_local_patch(STAND_IN, from_newer, m_at.record(), m_at.managed(), 0, library().current.value());
    ::unsetenv("STAND_IN_BUTLER_CORRUPT");
    EXPECT_FALSE(refused);
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.0.0"}));

    auto patched = switch_release(game, context, archive, version("1.1.0"), m_at.location(), false);
    ASSERT_TRUE(patched) << patched.error();
    ASSERT_EQ(patched->method, InstallMethod::Patch);
    const fs::path build = m_at.managed() / "1.1.0";
    EXPECT_EQ(fs::status(build / "data").permissions(), fs::perms(0555));

    // The repair copies the export again and clears the old files; the uninstalls remove both builds.
    ASSERT_EQ(repair_installation(m_at.record(), build, RepairSources{STAND_IN, Downloader(), {}, {}}),
              Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.0.0", "1.1.0"}));
    fs::permissions(build / "data", fs::perms(0555));
    ASSERT_EQ(uninstall_installation(m_at.record(), build), Result<void>());
    ASSERT_EQ(uninstall_installation(m_at.record(), m_at.managed() / "1.0.0"), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher"}));
    // What the next start sweeps finds nothing left to remove.
    remove_leftovers(m_at.record());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher"}));
    EXPECT_TRUE(library().versions.empty());
}

class CatalogRepair : public WithButler {
protected:
    void SetUp() override {
        WithButler::SetUp();
        // The release as the download service built it, and its full package from an empty folder.
        const fs::path release = make_export(m_at.base() / "release", m_release_files);
        fs::create_directories(m_at.base() / "empty");
        auto [patch, signature] = make_patch(m_at.base() / "empty", release);
        m_patch = patch;
        m_signature = signature;
        const std::string patch_url = m_relay.serve(patch, ".pwr");
        const std::string signature_url = m_relay.serve(signature, ".pwr.sig");
        m_catalog = m_at.base() / "preview.json";
        write_bytes(m_catalog, R"({"schema":1,"releases":[{"version":"1.0.0","full":{"patch":{"url":")" +
                                   patch_url + R"(","bytes":)" + std::to_string(patch.size()) +
                                   R"(,"sha256":")" + sha256_hex(patch) + R"("},"signature":{"url":")" +
                                   signature_url + R"(","bytes":)" + std::to_string(signature.size()) +
                                   R"(,"sha256":")" + sha256_hex(signature) + R"("}}}]})");
    }

    ManageContext context() {
        return ManageContext{
            [this]() -> Result<fs::path> { return m_at.record(); },
            []() -> Result<fs::path> { return STAND_IN; }, Downloader(),
            [this](const std::optional<fs::path>& catalog, const core::Version& wanted) -> Result<Package> {
                auto found = m_catalogs.find_catalog_release(catalog, wanted);
                if (!found)
                    return fail(found.error());
                return found->release.full;
            },
            [this](const DownloadProgress& progress) {
                std::lock_guard lock(m_mutex);
                m_reports.push_back({std::string(progress.label), progress.bytes, progress.total});
            }};
    }

    std::vector<FileSpec> m_release_files = [] {
        std::vector<FileSpec> files = complete_files();
        files.push_back({"data/music.ogg", std::string(5000, 'm')});
        return files;
    }();
    Relay m_relay;
    fs::path m_catalog;
    std::string m_patch;
    std::string m_signature;
    // Nothing official is fetched here: there is no curl at this path.
    official::ReleaseCatalogs m_catalogs{
        official::OfficialCatalogSettings{"https://127.0.0.1:1/", std::string(64, '0'), std::string(40, 'p')},
        Downloader("/nonexistent/curl")};
    std::mutex m_mutex; // guards m_reports
    std::vector<Report> m_reports;
};

TEST_F(CatalogRepair, DownloadsTheFullBuildOfTheRecordedVersionAgain) {
    Installed entry = m_at.make_build("1.0.0", version("1.0.0"), fs::canonical(m_catalog), m_release_files);
    entry.rolling = true;
    entry.download_id = std::string(64, 'e');
    m_at.save(activated({entry}));
    write_bytes(entry.build / "data" / "music.ogg", std::string(5000, 'M'));

    Game game;
    ASSERT_EQ(manage_installation(game, context(), InstallationAction::Repair, entry.build), Result<void>());

    const Library saved = library();
    ASSERT_EQ(saved.versions.size(), 1u);
    const Installed& repaired = saved.versions[0];
    EXPECT_EQ(repaired.build, entry.build);
    EXPECT_EQ(repaired.source, entry.source);
    EXPECT_TRUE(repaired.rolling);
    EXPECT_EQ(repaired.download_id, sha256_hex(m_signature));
    EXPECT_EQ(saved.current, repaired);
    EXPECT_EQ(verify_installation(repaired, WithHashes::Yes), Result<void>());
    EXPECT_EQ(read_bytes(entry.build / "data" / "music.ogg"), std::string(5000, 'm'));
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.0.0"}));

    const std::uint64_t total = m_patch.size() + m_signature.size();
    std::lock_guard lock(m_mutex);
    ASSERT_GE(m_reports.size(), 3u);
    EXPECT_EQ(m_reports.front(), (Report{"Downloading game files", 0, total}));
    EXPECT_EQ(m_reports[m_reports.size() - 2], (Report{"Downloading game files", total, total}));
    EXPECT_EQ(m_reports.back(), (Report{"Verifying and installing game files", 0, std::nullopt}));
}

TEST_F(CatalogRepair, AReleaseTheCatalogNoLongerListsChangesNothing) {
    Installed entry = m_at.make_build("1.1.0", version("1.1.0"), fs::canonical(m_catalog), m_release_files);
    entry.download_id = std::string(64, 'e');
    m_at.save(activated({entry}));
    const std::string record = read_bytes(m_at.record());
    Game game;
    EXPECT_EQ(manage_installation(game, context(), InstallationAction::Repair, entry.build),
              fail(std::string(official::RELEASE_MISSING)));
    EXPECT_EQ(read_bytes(m_at.record()), record);
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.1.0"}));
}

TEST_F(CatalogRepair, AFailedRebuildLeavesTheOldBuildAndNoTemporaryFolders) {
    Installed entry = m_at.make_build("1.0.0", version("1.0.0"), fs::canonical(m_catalog), m_release_files);
    entry.download_id = std::string(64, 'e');
    m_at.save(activated({entry}));
    const std::string record = read_bytes(m_at.record());
    const auto tree = tree_of(entry.build);
    ::setenv("STAND_IN_BUTLER_EXIT", "1", 1);
    Game game;
    EXPECT_EQ(manage_installation(game, context(), InstallationAction::Repair, entry.build),
              fail(std::string(BUTLER_FAILED) + "exit code: 1"));
    ::unsetenv("STAND_IN_BUTLER_EXIT");
    EXPECT_EQ(read_bytes(m_at.record()), record);
    EXPECT_EQ(tree_of(entry.build), tree);
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.0.0"}));
}

// A build in use by a running program: its own executable (a copy of sleep), any program working in it,
// or one holding a file of it open or mapped. Nothing here tracks the program, as with a game started by
// an earlier launcher process or another program of the player's.
class BuildInUse : public ::testing::Test {
public:
    enum class Inside { Executable, WorkingFolder, OpenFile, MappedFile };

    std::vector<FileSpec> files() const {
        std::vector<FileSpec> files = complete_files(read_bytes("/bin/sleep"));
        files.push_back({"data/level.pck", "level"});
        return files;
    }

    Installed build(const std::string& name, bool rolling = false) {
        const fs::path source = make_export(m_at.base() / "exports" / name, files());
        Installed entry = m_at.make_build(name, version(name), source, files());
        entry.rolling = rolling;
        return entry;
    }

    platform::Child start_inside(const Installed& entry, Inside how) {
        platform::SpawnOptions options;
        options.stdin_mode = platform::Stdio::Null;
        options.lifetime = platform::Lifetime::OutlivesLauncher;
        options.arguments = {"1000"};
        if (how == Inside::Executable) {
            options.program = entry.build / entry.executable;
            options.working_folder = m_at.base();
        } else if (how == Inside::WorkingFolder) {
            options.program = "/bin/sleep";
            options.working_folder = entry.build / "data";
        } else {
            options.program = HOLD_BUILD_FILE;
            options.arguments = {how == Inside::OpenFile ? "open" : "map",
                                 (entry.build / "data" / "level.pck").string()};
            options.working_folder = m_at.base();
            options.stdout_mode = platform::Stdio::Pipe;
        }
        platform::Child child = platform::Child::spawn(options).value();
        if (options.stdout_mode == platform::Stdio::Pipe) {
            EXPECT_TRUE(wait_for_ready(child.take_stdout()));
        }
        return child;
    }

    // Reads the holder's "ready", which it says once the file is open or mapped, within the safety limit.
    static bool wait_for_ready(platform::UniqueFd out) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string text;
        while (text != "ready\n") {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{out.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[16];
            const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
            if (got <= 0)
                return false;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    BuildLocation m_at;
};

TEST_F(BuildInUse, IsNeitherUninstalledNorRepairedNorReplacedUntilTheProgramEnds) {
    struct Case {
        std::string name;
        Inside how;
        std::function<Result<void>(BuildInUse&, const Installed& used)> act;
    };
    const auto uninstall = [](BuildInUse& t, const Installed& used) {
        return uninstall_installation(t.m_at.record(), used.build);
    };
    const auto repair = [](BuildInUse& t, const Installed& used) {
        return repair_installation(t.m_at.record(), used.build, RepairSources{{}, Downloader(), {}, {}});
    };
    // A newer rolling build activated while the previous rolling build is in use.
    const auto replace = [](BuildInUse& t, const Installed&) {
        Library library = read_library(t.m_at.record()).value();
        Installed newer = t.build("1.1.0", true);
        return activate_rolling_build(t.m_at.record(), newer, library);
    };
    const std::vector<Case> cases = {
        {"uninstall, executable", Inside::Executable, uninstall},
        {"uninstall, working folder", Inside::WorkingFolder, uninstall},
        {"uninstall, a file held open", Inside::OpenFile, uninstall},
        {"uninstall, a file mapped", Inside::MappedFile, uninstall},
        {"repair, executable", Inside::Executable, repair},
        {"repair, working folder", Inside::WorkingFolder, repair},
        {"repair, a file held open", Inside::OpenFile, repair},
        {"repair, a file mapped", Inside::MappedFile, repair},
        {"rolling replacement, executable", Inside::Executable, replace},
        {"rolling replacement, working folder", Inside::WorkingFolder, replace},
        {"rolling replacement, a file held open", Inside::OpenFile, replace},
        {"rolling replacement, a file mapped", Inside::MappedFile, replace},
    };
    const std::string in_use_text = std::string(MOVE_ASIDE_FAILED) + platform::os_error_text(EBUSY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_at = BuildLocation();
        const Installed used = build("1.0.0", true);
        m_at.save(activated({used}));
        const std::string record = read_bytes(m_at.record());
        const auto tree = tree_of(used.build);
        platform::Child game = start_inside(used, c.how);

        EXPECT_EQ(c.act(*this, used), fail(in_use_text));
        EXPECT_EQ(game.try_wait().value(), std::nullopt);
        EXPECT_EQ(read_bytes(m_at.record()), record);
        EXPECT_EQ(tree_of(used.build), tree);
        for (const std::string& name : names_in(m_at.managed()))
            EXPECT_FALSE(name.starts_with("uninstall-") || name.starts_with("build-")) << name;

        ASSERT_TRUE(game.kill());
        ASSERT_TRUE(game.wait());
        EXPECT_EQ(c.act(*this, used), Result<void>());
        EXPECT_NE(read_bytes(m_at.record()), record);
    }
}

// Runs a test program on `work` under the resource limit `limit` (a prlimit option) and expects it to
// print `expected` and end well within `time`.
void expect_run_under_limit(const std::string& limit, const std::string& program, const fs::path& work,
                            std::chrono::seconds time, const std::string& expected) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/prlimit";
    options.arguments = {limit, "--", program, work.string()};
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    platform::CommunicateOptions communicate;
    communicate.deadline = std::chrono::steady_clock::now() + time;
    auto ran = child->communicate(communicate);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->out, expected);
    ASSERT_TRUE(ran->status);
    EXPECT_EQ(ran->status->code, 0);
}

// The full check of an install hashes on extra threads; where the user's process limit leaves room for
// none, it checks on the calling thread, and the operation lock stays sound for the next install.
TEST(ThreadLimit, InstallsSucceedWhenNoExtraThreadCanStart) {
    TempFolder root = TempFolder::create(platform::temp_folder(), "thread-limit-").value();
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    // The program becomes "nobody" when started as root, for whom the limit holds.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
    }

    expect_run_under_limit("--nproc=1", INSTALL_UNDER_THREAD_LIMIT, work, std::chrono::seconds(60),
                           "installed\ninstalled\n");
}

// A build of thousands of folders, checked with a few descriptors at a time: under the usual desktop
// limit of 1,024 open files it installs, passes both checks, shows no problem in the status, starts and is
// repaired.
TEST(FileLimit, ABuildOfManyFoldersIsInstalledCheckedPlayedAndRepaired) {
    TempFolder root = TempFolder::create(platform::temp_folder(), "file-limit-").value();
    expect_run_under_limit("--nofile=1024:1024", CHECK_UNDER_FILE_LIMIT, root.path(),
                           std::chrono::seconds(300),
                           "installed\n"
                           "installed again\n"
                           "quick check passed after the install\n"
                           "full check passed after the install\n"
                           "status: 2 installations, 0 damaged, no problem\n"
                           "started\n"
                           "played in the build folder\n"
                           "repaired\n"
                           "quick check passed after the repair\n"
                           "full check passed after the repair\n");
}

// On the games drives players keep (exFAT and NTFS keep no modes, the chmod-refusing drive refuses every
// mode change with EPERM): an export installed, an archive build switched to by a local patch, both
// started, the newer one repaired, and both uninstalled, with nothing of the launcher's left afterwards.
class ExportsOnDrive : public ::testing::TestWithParam<ulvenard::testing::TestDrive> {
protected:
    void SetUp() override {
        ulvenard::testing::clear_stand_in_butler_variables();
        m_drive = ulvenard::testing::test_drive_scratch(GetParam());
        if (!m_drive)
            GTEST_SKIP() << ulvenard::testing::drive_skip_reason(GetParam());
        if (!ulvenard::testing::keeps_renamed_folders(m_drive->path()))
            GTEST_SKIP() << ulvenard::testing::RENAME_LOSES_FILES;
        m_at.emplace(m_drive->path());
    }
    void TearDown() override { ::unsetenv(PLAYED_AT); }

    // Starts the build and gives the folder the game found itself in, or the refusal.
    std::string play_and_wait(const fs::path& build) {
        const fs::path played_at = m_at->base() / "played-at";
        fs::remove(played_at);
        ::setenv(PLAYED_AT, played_at.c_str(), 1);
        auto started = play_game(m_game, m_at->record(), build);
        if (!started)
            return started.error();
        while (is_game_running(m_game).value_or(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return read_bytes(played_at);
    }

    static constexpr const char* PLAYED_AT = "ULVENARD_TEST_PLAYED_AT";
    std::optional<TempFolder> m_drive;
    std::optional<BuildLocation> m_at;
    Game m_game;
};

TEST_P(ExportsOnDrive, InstallSwitchPlayRepairAndUninstall) {
    const fs::path archive = m_at->base() / "archive";
    std::vector<FileSpec> files = complete_files("#!/bin/sh\npwd > \"$ULVENARD_TEST_PLAYED_AT\"\n");
    files.push_back({"data/level.pck", std::string(200000, 'd')});
    const fs::path older = make_export(archive / "1.0.0", files);
    files.push_back({"data/new.ogg", "new in 1.1.0"});
    make_export(archive / "1.1.0", files);
    const auto record = [this]() -> Result<fs::path> { return m_at->record(); };

    ASSERT_EQ(install_game(m_game, record, older, m_at->location()), Result<void>());
    const fs::path first = m_at->managed() / "1.0.0";
    EXPECT_EQ(play_and_wait(first), first.string() + "\n");

    SwitchContext context{record, []() -> Result<fs::path> { return STAND_IN; }};
    auto switched = switch_release(m_game, context, archive, version("1.1.0"), m_at->location(), false);
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(switched->method, InstallMethod::Patch);
    const fs::path second = m_at->managed() / "1.1.0";
    EXPECT_EQ(read_bytes(second / "data/new.ogg"), "new in 1.1.0");
    EXPECT_EQ(play_and_wait(second), second.string() + "\n");

    write_bytes(second / "data/new.ogg", "NEW IN 1.1.0");
    ASSERT_EQ(repair_installation(m_at->record(), second, RepairSources{STAND_IN, Downloader(), {}, {}}),
              Result<void>());
    EXPECT_EQ(read_bytes(second / "data/new.ogg"), "new in 1.1.0");
    EXPECT_EQ(play_and_wait(second), second.string() + "\n");

    ASSERT_EQ(uninstall_installation(m_at->record(), second), Result<void>());
    ASSERT_EQ(uninstall_installation(m_at->record(), first), Result<void>());
    remove_leftovers(m_at->record());
    EXPECT_EQ(names_in(m_at->managed()), (std::vector<std::string>{".ulvenard-launcher"}));
    EXPECT_TRUE(read_library(m_at->record()).value().versions.empty());
}

// On a drive that ignores letter case an existing "ulvenard" folder answers to the name "Ulvenard" too: it
// is refused, not adopted, and keeps what it holds.
TEST_P(ExportsOnDrive, AFolderOfAnotherLetterCaseIsNotAdopted) {
    const fs::path location = m_drive->path() / "Shared";
    const fs::path other = location / "ulvenard";
    fs::create_directories(other);
    write_bytes(other / ".ulvenard-launcher", MARKER_CONTENT);
    std::error_code error;
    if (!fs::exists(location / "Ulvenard" / ".ulvenard-launcher", error))
        GTEST_SKIP() << "this drive tells letter case apart";
    const fs::path source = make_export(m_at->base() / "export");
    EXPECT_EQ(install_game(
                  m_game, [this]() -> Result<fs::path> { return m_at->record(); }, source, location),
              fail(std::string(NOT_A_REGULAR_MANAGED_FOLDER)));
    EXPECT_EQ(names_in(other), (std::vector<std::string>{".ulvenard-launcher"}));
}

// Under umask 002 in a setgid location shared by a group, with exports whose files and folders are group
// writable, no folder or file of a build is left writable by anyone but the player, copied or patched.
TEST_F(WithButler, BuildsAreClosedToOthersWhateverTheUmask) {
    const fs::path archive = m_at.base() / "archive";
    std::vector<FileSpec> files = complete_files();
    files.push_back({"data/level.pck", std::string(200000, 'd')});
    files.push_back({"data/saves/template.cfg", "template"});
    make_export(archive / "1.0.0", files);
    files.push_back({"data/new.ogg", "new in 1.1.0"});
    make_export(archive / "1.1.0", files);
    for (const auto& entry : fs::recursive_directory_iterator(archive))
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0775 : 0664);
    ASSERT_EQ(::chmod(m_at.location().c_str(), 02775), 0);
    const mode_t previous = ::umask(002);

    SwitchContext context{[this]() -> Result<fs::path> { return m_at.record(); },
                          []() -> Result<fs::path> { return STAND_IN; }};
    Game game;
    auto copied = switch_release(game, context, archive, version("1.0.0"), m_at.location(), false);
    auto patched = switch_release(game, context, archive, version("1.1.0"), m_at.location(), false);
    ::umask(previous);
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(patched->method, InstallMethod::Patch);
    for (const std::string name : {"1.0.0", "1.1.0"}) {
        const fs::path build = m_at.managed() / name;
        SCOPED_TRACE(name);
        EXPECT_EQ(static_cast<unsigned>(fs::status(build).permissions()) & 022, 0u);
        for (const auto& entry : fs::recursive_directory_iterator(build)) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(static_cast<unsigned>(entry.symlink_status().permissions()) & 022, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, ExportsOnDrive,
                         ::testing::Values(ulvenard::testing::EXFAT_DRIVE, ulvenard::testing::NTFS_DRIVE,
                                           ulvenard::testing::FAT32_DRIVE, ulvenard::testing::NOCHMOD_DRIVE),
                         [](const auto& info) {
                             std::string name(info.param.variable);
                             return name.substr(std::string_view("ULVENARD_TEST_").size());
                         });

} // namespace
} // namespace ulvenard::install
