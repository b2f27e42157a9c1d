// Library operations killed at random moments (a download, an update patch, a repair and an uninstall)
// and at every step boundary (after each rename, the moves aside and into place among them, after the
// kept mark, and once the operation returned but before its reply: an uninstall, a repair, a rolling
// activation and an export install), each run by a child process that the test kills, then the sweep the
// next launcher start runs. Whatever the moment, no working folder is left, install.json is the whole old
// or the whole new record, every build it lists has its files, and no folder holds a build it does not
// list.

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/journal/journal.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/record.hpp"
#include "install/verify.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include "support/loopback_relay.hpp"

#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;
using Clock = std::chrono::steady_clock;

const fs::path STAND_IN = STAND_IN_BUTLER_PATH;
constexpr int KILLS_PER_OPERATION = 15;
// At least this many kills at step boundaries per operation; every boundary gets one when there are more.
constexpr std::size_t STEP_KILLS_PER_OPERATION = 10;

// A complete export of `version`, large enough that copying, patching and deleting it take a while.
void write_export(const fs::path& folder, const std::string& version) {
    std::mt19937 random(7);
    std::string pack(3 << 20, '\0');
    for (char& c : pack)
        c = static_cast<char>(random());
    write_bytes(folder / "Ulvenard.exe", "#!/bin/sh\n# game " + version + "\n");
    fs::permissions(folder / "Ulvenard.exe", fs::perms(0755));
    write_bytes(folder / "Ulvenard.pck", pack);
    write_bytes(folder / "ulvenard_eos.dll", "eos");
    write_bytes(folder / "EOSSDK-Win64-Shipping.dll", "sdk");
    for (int i = 0; i < 200; ++i)
        write_bytes(folder / "data" / ("part-" + std::to_string(i) + ".bin"),
                    version + std::string(4096, 'd'));
}

// The catalog's JSON of a file the relay serves.
std::string artifact_json(ulvenard::testing::LoopbackRelay& relay, const std::string& content,
                          std::string_view extension) {
    return R"({"url":")" + relay.serve(content, extension) + R"(","bytes":)" +
           std::to_string(content.size()) + R"(,"sha256":")" + sha256_hex(content) + R"("})";
}

// Waits for every process the killed operation left behind. A child it had just forked still holds copies
// of its descriptors, the working folders' locks among them, until it closes them before its exec; the next
// launcher start comes long after, but the sweep here follows the kill at once.
void wait_for_orphans() {
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

class OperationsUnderKill : public ::testing::Test {
protected:
    // The operation's children (curl, the patch tool) come to the test when it is killed, so that
    // wait_for_orphans can wait for them.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // The catalog of 1.0.0 and 1.1.0 with an update patch from 1.0.0, made by the stand-in.
    void SetUp() override {
        write_export(m_exports / "1.0.0", "1.0.0");
        write_export(m_exports / "1.1.0", "1.1.0");
        fs::create_directories(m_exports / "empty");
        const auto package = [&](const fs::path& from, const fs::path& to) {
            const fs::path patch = m_base / "made.pwr";
            auto made = run_butler({STAND_IN, {"diff", from.string(), to.string(), patch.string()}});
            EXPECT_TRUE(made) << made.error();
            return R"("patch":)" + artifact_json(m_relay, read_bytes(patch), ".pwr") + R"(,"signature":)" +
                   artifact_json(m_relay, read_bytes(patch.string() + ".sig"), ".pwr.sig");
        };
        const std::string first = package(m_exports / "empty", m_exports / "1.0.0");
        write_bytes(m_catalog, R"({"schema":1,"releases":[{"version":"1.0.0","full":{)" + first +
                                   R"(}},{"version":"1.1.0","full":{)" +
                                   package(m_exports / "empty", m_exports / "1.1.0") +
                                   R"(},"delta":{"from":"1.0.0",)" +
                                   package(m_exports / "1.0.0", m_exports / "1.1.0") + "}}]}");
        write_bytes(m_first_catalog,
                    R"({"schema":1,"releases":[{"version":"1.0.0","full":{)" + first + "}}]}");
    }

    std::vector<std::string> download(const std::string& version) const {
        return {"download", m_record.string(),   m_catalog.string(),
                version,    m_location.string(), STAND_IN.string()};
    }

    platform::Child start(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {}) const {
        platform::SpawnOptions options;
        options.program = LIBRARY_OPERATION_PROGRAM;
        options.arguments = arguments;
        if (!environment.empty()) {
            std::vector<std::string> all;
            for (char** entry = environ; *entry != nullptr; ++entry)
                all.emplace_back(*entry);
            all.insert(all.end(), environment.begin(), environment.end());
            options.environment = std::move(all);
        }
        options.stdin_mode = platform::Stdio::Null;
        options.stdout_mode = platform::Stdio::Pipe;
        options.stderr_mode = platform::Stdio::Null;
        return platform::Child::spawn(options).value();
    }

    // Runs the operation to its end; gives how long it took from its start.
    Clock::duration run(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {}) const {
        platform::Child child = start(arguments, environment);
        platform::UniqueFd out = child.take_stdout();
        std::byte first[1];
        EXPECT_EQ(platform::read_some(out.get(), first).value_or(0), 1u);
        const Clock::time_point begun = Clock::now();
        auto status = child.wait();
        EXPECT_TRUE(status && status->success()) << "the operation failed";
        return Clock::now() - begun;
    }

    // Makes the state before the operation in the working folder with `arrange`, keeps it as the
    // template, and measures one undisturbed run, whose record is the new one.
    void kill_at_random(const std::function<void()>& arrange, const std::vector<std::string>& operation,
                        const std::string& touched_build, int kills = KILLS_PER_OPERATION) {
        arrange();
        fs::rename(m_work, m_template);
        const auto fresh = [&] {
            fs::remove_all(m_work);
            fs::copy(m_template, m_work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };
        fresh();
        const bool managed_before = fs::exists(m_managed);
        const std::string old_record = read_bytes(m_record);
        const Library before = read_library(m_record).value_or(Library{});
        std::vector<fs::path> intact_before;
        for (const Installed& entry : before.versions) {
            if (verify_installation(entry, WithHashes::Yes))
                intact_before.push_back(entry.build);
        }
        const Clock::duration took = run(operation);
        // A repair of the same export records the same files again, so the new record may equal the old.
        const std::string new_record = read_bytes(m_record);
        const Library after_whole = read_library(m_record).value();
        for (const Installed& entry : after_whole.versions)
            ASSERT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>()) << entry.build;

        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<long> delay_us(
            0, std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 5 / 4);
        int saw_old = 0;
        for (int kill = 0; kill < kills; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill));
            fresh();
            platform::Child child = start(operation);
            platform::UniqueFd out = child.take_stdout();
            std::byte first[1];
            ASSERT_EQ(platform::read_some(out.get(), first).value_or(0), 1u);
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            ASSERT_TRUE(child.kill());
            ASSERT_TRUE(child.wait());
            wait_for_orphans();

            remove_leftovers(m_record);

            // Only a first download killed before it made the managed folder may leave none.
            if (managed_before || fs::exists(m_managed)) {
                for (const auto& entry : fs::directory_iterator(m_managed))
                    EXPECT_FALSE(is_working_folder_name(entry.path().filename().string())) << entry.path();
            }
            const std::string record = read_bytes(m_record);
            ASSERT_TRUE(record == old_record || record == new_record)
                << "a record of " << record.size() << " bytes";
            saw_old += record == old_record;
            const Library now = read_library(m_record).value_or(Library{});
            EXPECT_EQ(now, record == old_record ? before : after_whole);
            // Every listed build that was intact is intact still, and a new one is, but for the build the
            // operation was working on: an interrupted repair or uninstall may have taken it out, and the
            // status then shows it as needing repair.
            for (const Installed& entry : now.versions) {
                const bool touched = entry.build == m_managed / touched_build;
                const bool was_listed = std::ranges::any_of(
                    before.versions, [&](const Installed& old) { return old.build == entry.build; });
                if (touched && !fs::exists(entry.build))
                    continue;
                if (was_listed && std::ranges::find(intact_before, entry.build) == intact_before.end())
                    continue;
                EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>()) << entry.build;
            }
        }
        std::cout << "old records after the kills: " << saw_old << " of " << kills << "\n";
    }

    // The calls an undisturbed run makes below the work folder (or `scope`), in order: "op path".
    std::vector<std::pair<std::string, std::string>> logged_run(const std::vector<std::string>& operation) {
        return logged_run(operation, m_work);
    }
    std::vector<std::pair<std::string, std::string>> logged_run(const std::vector<std::string>& operation,
                                                                const fs::path& scope) {
        const fs::path log = m_base / "calls.log";
        run(operation,
            {"LIBRARY_OPERATION_SCOPE=" + scope.string(), "LIBRARY_OPERATION_LOG=" + log.string()});
        std::vector<std::pair<std::string, std::string>> calls;
        std::istringstream lines(read_bytes(log));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t space = line.find(' ');
            calls.emplace_back(line.substr(0, space), line.substr(space + 1));
        }
        return calls;
    }

    // Where to kill: in place of the call right after every rename (a note landing, the move aside, the
    // move into place, the save) and after the kept mark, and at the end; when that makes fewer than
    // STEP_KILLS_PER_OPERATION, after flushes too. Each is a call number from 1, or 0 for the end.
    static std::vector<std::size_t>
    step_boundaries(const std::vector<std::pair<std::string, std::string>>& calls) {
        std::set<std::size_t> chosen{0};
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            const bool mark = calls[i].second.ends_with(KEPT_MARK_NAME) && calls[i].first == "close";
            if (calls[i].first == "rename" || mark)
                chosen.insert(i + 2);
        }
        for (std::size_t i = 0; i + 1 < calls.size() && chosen.size() < STEP_KILLS_PER_OPERATION; ++i) {
            if (calls[i].first == "fsync")
                chosen.insert(i + 2);
        }
        return {chosen.begin(), chosen.end()};
    }

    // What must hold after any kill and the next start's sweep: install.json is whole (the old or the new
    // record), every build it lists that was intact before, or is new, has all its files, and nothing in
    // the managed folder but the marker and the listed builds: no working folder, no unlisted build, no
    // journal note left.
    void expect_sound_after_kill(const std::string& old_record, const std::string& new_record,
                                 const std::vector<fs::path>& intact_before, const Library& before) {
        const std::string record = read_bytes(m_record);
        ASSERT_TRUE(record == old_record || record == new_record)
            << "a record of " << record.size() << " bytes";
        const Library now = read_library(m_record).value();
        std::set<std::string> listed;
        for (const Installed& entry : now.versions) {
            listed.insert(plain_form(entry.build).filename().string());
            const bool was_listed = std::ranges::any_of(
                before.versions, [&](const Installed& old) { return old.build == entry.build; });
            EXPECT_TRUE(fs::is_directory(entry.build)) << entry.build;
            if (was_listed && std::ranges::find(intact_before, entry.build) == intact_before.end())
                continue;
            EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>()) << entry.build;
        }
        for (const auto& found : fs::directory_iterator(m_managed)) {
            const std::string name = found.path().filename().string();
            if (name == MARKER_FILE_NAME)
                continue;
            EXPECT_TRUE(listed.contains(name)) << "left in the managed folder: " << name;
        }
    }

    // Kills the operation in place of each step boundary's call (and once at its end), then runs the sweep
    // of the next start, and checks what must hold.
    void kill_at_steps(const std::function<void()>& arrange, const std::vector<std::string>& operation) {
        arrange();
        fs::rename(m_work, m_template);
        const auto fresh = [&] {
            fs::remove_all(m_work);
            fs::copy(m_template, m_work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };
        fresh();
        const std::string old_record = read_bytes(m_record);
        const Library before = read_library(m_record).value_or(Library{});
        std::vector<fs::path> intact_before;
        for (const Installed& entry : before.versions) {
            if (verify_installation(entry, WithHashes::Yes))
                intact_before.push_back(entry.build);
        }
        const auto calls = logged_run(operation);
        // A repair of the same export records the same files again, so the new record may equal the old.
        const std::string new_record = read_bytes(m_record);
        const std::vector<std::size_t> boundaries = step_boundaries(calls);
        ASSERT_GE(boundaries.size(), STEP_KILLS_PER_OPERATION);
        int saw_old = 0;
        for (std::size_t at : boundaries) {
            SCOPED_TRACE(at == 0 ? std::string("at the end")
                                 : "in place of call " + std::to_string(at) + ", after " +
                                       calls[at - 2].first + " " + calls[at - 2].second);
            fresh();
            platform::Child child =
                start(operation,
                      {"LIBRARY_OPERATION_SCOPE=" + m_work.string(),
                       "LIBRARY_OPERATION_KILL_AT=" + (at == 0 ? std::string("end") : std::to_string(at))});
            auto status = child.wait();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->signal, SIGKILL) << "the operation was not killed";
            wait_for_orphans();

            remove_leftovers(m_record);
            expect_sound_after_kill(old_record, new_record, intact_before, before);
            saw_old += read_bytes(m_record) == old_record;
            if (::testing::Test::HasFailure())
                return;
        }
        std::cout << boundaries.size() << " kills at step boundaries, old records after " << saw_old << "\n";
    }

    // An export install as the launcher makes it, of one of the exports, into the record at `record`.
    void install_export(const std::string& version, const fs::path& record) {
        auto installed = install_from_export(m_exports / version, m_location, record,
                                             core::Version::parse(version).value(), std::nullopt, Reuse::No);
        ASSERT_TRUE(installed) << installed.error();
    }
    void install_export(const std::string& version) { install_export(version, m_record); }

    // Makes the state before an operation with `arrange` and keeps it as the template; gives the calls
    // of one undisturbed run of `operation`, made from a fresh copy.
    std::vector<std::pair<std::string, std::string>>
    arrange_and_log(const std::function<void()>& arrange, const std::vector<std::string>& operation) {
        arrange();
        fs::rename(m_work, m_template);
        fresh_work();
        auto calls = logged_run(operation);
        fresh_work();
        return calls;
    }

    void fresh_work() const {
        fs::remove_all(m_work);
        fs::copy(m_template, m_work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // Runs `operation` on the fresh copy, killed in place of the call right after the first rename of
    // `renamed` (a call number as step_boundaries gives them).
    void kill_after_rename(const std::vector<std::pair<std::string, std::string>>& calls,
                           const std::function<bool(const fs::path&)>& renamed,
                           const std::vector<std::string>& operation) {
        kill_after_rename(calls, renamed, operation, m_work);
    }
    // The same with the calls counted below `scope`, as logged_run with that scope counted them.
    void kill_after_rename(const std::vector<std::pair<std::string, std::string>>& calls,
                           const std::function<bool(const fs::path&)>& renamed,
                           const std::vector<std::string>& operation, const fs::path& scope) {
        const auto found = std::ranges::find_if(
            calls, [&](const auto& call) { return call.first == "rename" && renamed(call.second); });
        ASSERT_NE(found, calls.end()) << "no such rename";
        const std::size_t at = static_cast<std::size_t>(found - calls.begin()) + 2;
        platform::Child child = start(operation, {"LIBRARY_OPERATION_SCOPE=" + scope.string(),
                                                  "LIBRARY_OPERATION_KILL_AT=" + std::to_string(at)});
        auto status = child.wait();
        ASSERT_TRUE(status);
        ASSERT_EQ(status->signal, SIGKILL) << "the operation was not killed";
        wait_for_orphans();
    }

    TempFolder m_root = TempFolder::create(platform::temp_folder(), "operation-kill-").value();
    fs::path m_base = fs::canonical(m_root.path());
    fs::path m_exports = m_base / "exports";
    fs::path m_catalog = m_base / "catalog.json";
    // The catalog before 1.1.0 came out: its newest release is 1.0.0.
    fs::path m_first_catalog = m_base / "first-catalog.json";
    fs::path m_template = m_base / "template";
    fs::path m_work = m_base / "work";
    fs::path m_location = m_work / "Games";
    fs::path m_managed = managed_folder_of(m_location);
    fs::path m_record = m_work / "data" / "install.json";
    ulvenard::testing::LoopbackRelay m_relay;
};

// The first download into the location the player chose: the record knows it as the preferred one.
TEST_F(OperationsUnderKill, Download) {
    kill_at_random(
        [&] {
            fs::create_directories(m_location);
            Library chosen;
            chosen.preferred_parent = m_location;
            ASSERT_TRUE(save_library(m_record, chosen));
        },
        download("1.0.0"), "1.0.0");
}

// The first download of all, into a location no install.json names, for there is none yet: the next
// start still finds what the killed launcher left there.
TEST_F(OperationsUnderKill, FirstDownloadWithoutARecord) {
    kill_at_random([&] { fs::create_directories(m_work); }, download("1.0.0"), "1.0.0", 25);
}

TEST_F(OperationsUnderKill, UpdatePatch) {
    kill_at_random(
        [&] {
            fs::create_directories(m_location);
            run(download("1.0.0"));
        },
        download("1.1.0"), "1.1.0");
}

TEST_F(OperationsUnderKill, Repair) {
    kill_at_random(
        [&] {
            install_export("1.1.0");
            install_export("1.0.0");
            write_bytes(m_managed / "1.0.0" / "data" / "part-7.bin", "damaged");
        },
        {"repair", m_record.string(), (m_managed / "1.0.0").string()}, "1.0.0");
}

TEST_F(OperationsUnderKill, Uninstall) {
    kill_at_random(
        [&] {
            install_export("1.1.0");
            install_export("1.0.0");
        },
        {"uninstall", m_record.string(), (m_managed / "1.0.0").string()}, "1.0.0");
}

TEST_F(OperationsUnderKill, UninstallAtEveryStep) {
    kill_at_steps(
        [&] {
            install_export("1.1.0");
            install_export("1.0.0");
        },
        {"uninstall", m_record.string(), (m_managed / "1.0.0").string()});
}

TEST_F(OperationsUnderKill, RepairAtEveryStep) {
    kill_at_steps(
        [&] {
            install_export("1.1.0");
            install_export("1.0.0");
            write_bytes(m_managed / "1.0.0" / "data" / "part-7.bin", "damaged");
        },
        {"repair", m_record.string(), (m_managed / "1.0.0").string()});
}

// The newest release replaces the rolling installation of the one before: the old rolling build is moved
// aside while the new one is put in place.
TEST_F(OperationsUnderKill, RollingActivationAtEveryStep) {
    kill_at_steps(
        [&] {
            fs::create_directories(m_location);
            run({"download", m_record.string(), m_first_catalog.string(), "latest", m_location.string(),
                 STAND_IN.string()});
        },
        {"download", m_record.string(), m_catalog.string(), "latest", m_location.string(),
         STAND_IN.string()});
}

// An export install of a version already installed once: killed before its save, it must leave the next
// install of that version the same folder name.
TEST_F(OperationsUnderKill, ExportInstallAtEveryStep) {
    kill_at_steps(
        [&] { install_export("1.1.0"); },
        {"install", m_record.string(), (m_exports / "1.0.0").string(), "1.0.0", m_location.string()});
}

// The record may hold a build as "1.0.0/", "1.0.0/." or "1.0.0/./", which name the same installation: an
// uninstall or a repair of it killed at any step, the move aside and the move into place among them,
// leaves the build with its files after the next start (a repair: the old build back, or the new one
// saved).
TEST_F(OperationsUnderKill, EverySpellingOfTheBuildAtEveryStep) {
    for (const std::string spelling : {"/", "/.", "/./"}) {
        for (const std::string operation : {"uninstall", "repair"}) {
            SCOPED_TRACE("\"1.0.0" + spelling + "\", " + operation);
            fs::remove_all(m_work);
            fs::remove_all(m_template);
            const fs::path spelled = (m_managed / "1.0.0").native() + spelling;
            kill_at_steps(
                [&] {
                    install_export("1.1.0");
                    install_export("1.0.0");
                    Library library = read_library(m_record).value();
                    for (Installed& entry : library.versions) {
                        if (entry.build == m_managed / "1.0.0")
                            entry.build = spelled;
                    }
                    library.current->build = spelled;
                    ASSERT_TRUE(save_library(m_record, library));
                },
                {operation, m_record.string(), spelled.string()});
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Two data folders of one user (two install.json, each with its own operation lock) share a location.
// One launcher is killed right after moving its build aside; the other one's start leaves that build
// where it is, and the first one's own next start puts it back whole.
TEST_F(OperationsUnderKill, TwoRecordsInOneLocationKeepEachOthersBuilds) {
    const fs::path other_record = m_work / "other-data" / "install.json";
    const fs::path build = m_managed / "1.0.0";
    const std::vector<std::string> uninstall = {"uninstall", m_record.string(), build.string()};
    const auto calls = arrange_and_log(
        [&] {
            fs::create_directories(m_location);
            install_export("1.0.0");
            install_export("1.1.0", other_record);
        },
        uninstall);
    const Library mine = read_library(m_record).value();
    const Library theirs = read_library(other_record).value();
    const auto files = testing::tree_of(build);
    kill_after_rename(
        calls, [&](const fs::path& from) { return from == build; }, uninstall);
    ASSERT_FALSE(fs::exists(build)) << "not killed after the move aside";

    remove_leftovers(other_record);
    EXPECT_EQ(verify_installation(theirs.versions.front(), WithHashes::Yes), Result<void>());
    std::size_t aside = 0;
    for (const auto& found : fs::directory_iterator(m_managed)) {
        if (!found.path().filename().string().starts_with(UNINSTALL_PREFIX))
            continue;
        EXPECT_EQ(testing::tree_of(found.path() / MOVED_BUILD_NAME), files);
        ++aside;
    }
    EXPECT_EQ(aside, 1u) << "the moved-aside build is gone";

    remove_leftovers(m_record);
    EXPECT_EQ(verify_installation(mine.versions.front(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(verify_installation(theirs.versions.front(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(testing::names_in(m_managed),
              (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0", "1.1.0"}));
}

// Two data folders of one user share a location. A's uninstall is killed right after its move aside, then
// B installs the same version, whose name is free now. A's next start keeps its moved-aside build, its
// only copy, under a free build name that its record follows, and never deletes it or takes B's.
TEST_F(OperationsUnderKill, AMovedAsideBuildWhosePlaceAnotherRecordTookIsKept) {
    const fs::path other_record = m_work / "other-data" / "install.json";
    const fs::path build = m_managed / "1.0.0";
    const std::vector<std::string> uninstall = {"uninstall", m_record.string(), build.string()};
    const auto calls = arrange_and_log(
        [&] {
            fs::create_directories(m_location);
            install_export("1.1.0");
            install_export("1.0.0");
        },
        uninstall);
    const Library mine = read_library(m_record).value();
    const auto files = testing::tree_of(build);
    kill_after_rename(
        calls, [&](const fs::path& from) { return from == build; }, uninstall);
    ASSERT_FALSE(fs::exists(build)) << "not killed after the move aside";
    install_export("1.0.0", other_record);
    const Library theirs = read_library(other_record).value();
    ASSERT_EQ(theirs.versions.back().build, build);

    remove_leftovers(m_record);
    const Library now = read_library(m_record).value();
    const fs::path kept = m_managed / "1.0.0 (2)";
    ASSERT_EQ(now.versions.size(), mine.versions.size());
    EXPECT_EQ(now.versions.back().build, kept);
    EXPECT_EQ(now.current.value().build, kept);
    EXPECT_EQ(testing::tree_of(kept), files);
    EXPECT_EQ(verify_installation(now.versions.back(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(verify_installation(theirs.versions.back(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(testing::names_in(m_managed),
              (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0", "1.0.0 (2)", "1.1.0"}));

    // Both go on as they were: A's build uninstalls from where its record now names it, B's stays.
    run({"uninstall", m_record.string(), kept.string()});
    remove_leftovers(other_record);
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(verify_installation(theirs.versions.back(), WithHashes::Yes), Result<void>());
}

// A games drive formatted for Windows (exFAT, NTFS), mounted with the player's uid and gid as a desktop's
// automounter does, keeps no modes: every folder shows 0777 and a mode change does nothing. An uninstall
// killed right after its move aside, and a repair killed right after its fresh build took its name, are
// settled by the next start all the same: the listed build is whole, no moved-aside folder and no
// placing mark is left, and its uninstall works.
TEST_F(OperationsUnderKill, KilledStepsOnDrivesThatKeepNoModesAreSettled) {
    std::size_t drives = 0;
    for (const char* variable : {"ULVENARD_TEST_EXFAT", "ULVENARD_TEST_NTFS"}) {
        const char* folder = std::getenv(variable);
        if (folder == nullptr || *folder == '\0') {
            std::cout << variable << " is unset: that drive is not tried\n";
            continue;
        }
        ++drives;
        for (const std::string operation : {"uninstall", "repair"}) {
            SCOPED_TRACE(std::string(variable) + ", " + operation);
            TempFolder on_drive = TempFolder::create(folder, "operation-kill-").value();
            const fs::path location = fs::canonical(on_drive.path()) / "Games";
            const fs::path managed = managed_folder_of(location);
            const fs::path build = managed / "1.0.0";
            const auto arrange = [&] {
                fs::remove_all(location);
                fs::remove_all(m_work);
                fs::create_directories(location);
                for (const std::string version : {"1.1.0", "1.0.0"}) {
                    auto installed =
                        install_from_export(m_exports / version, location, m_record,
                                            core::Version::parse(version).value(), std::nullopt, Reuse::No);
                    ASSERT_TRUE(installed) << installed.error();
                }
            };
            const std::vector<std::string> steps = {operation, m_record.string(), build.string()};
            arrange();
            const auto calls = logged_run(steps, location);
            arrange();
            kill_after_rename(
                calls,
                [&](const fs::path& from) {
                    return operation == "uninstall"
                               ? from == build
                               : from.parent_path() == managed &&
                                     from.filename().string().starts_with(STAGING_PREFIX);
                },
                steps, location);
            if (::testing::Test::HasFailure())
                return;

            remove_leftovers(m_record);
            const Library now = read_library(m_record).value();
            const auto listed = std::ranges::find_if(
                now.versions, [&](const Installed& entry) { return entry.build == build; });
            ASSERT_NE(listed, now.versions.end());
            EXPECT_EQ(verify_installation(*listed, WithHashes::Yes), Result<void>());
            EXPECT_EQ(testing::names_in(managed),
                      (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0", "1.1.0"}));
            EXPECT_FALSE(fs::exists(build / PLACING_MARK_NAME));

            run({"uninstall", m_record.string(), build.string()});
            EXPECT_FALSE(fs::exists(build));
            EXPECT_EQ(testing::names_in(managed),
                      (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.1.0"}));
        }
    }
    if (drives == 0)
        GTEST_SKIP() << "ULVENARD_TEST_EXFAT and ULVENARD_TEST_NTFS are unset: no drive to try";
}

// Mounts a fresh file system at a folder and unmounts it when it goes, also when a test fails half-way.
class MountedTmpfs {
public:
    explicit MountedTmpfs(fs::path at) : m_at(std::move(at)) {
        m_mounted = ::mount("tmpfs", m_at.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
    ~MountedTmpfs() {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

// An install killed right after its build took its name; then the player moves the library to a new
// disk at the same path (copied with cp -a, as a backup is restored), which gives every folder a new
// device and inode. The next start still finds the unsaved build and takes it back.
TEST_F(OperationsUnderKill, AsRootAnInstallKilledInPlaceIsSettledAfterTheLocationMovesToAnotherDisk) {
    ULVENARD_SKIP_UNLESS_ROOT();
    const std::vector<std::string> install = {"install", m_record.string(), (m_exports / "1.0.0").string(),
                                              "1.0.0", m_location.string()};
    const auto calls = arrange_and_log([&] { install_export("1.1.0"); }, install);
    const std::string old_record = read_bytes(m_record);
    const Library before = read_library(m_record).value();
    std::vector<fs::path> intact_before;
    for (const Installed& entry : before.versions)
        intact_before.push_back(entry.build);
    kill_after_rename(
        calls,
        [&](const fs::path& from) {
            return from.parent_path() == m_managed && from.filename().string().starts_with(STAGING_PREFIX);
        },
        install);
    ASSERT_TRUE(fs::exists(m_managed / "1.0.0")) << "not killed after the move into place";

    const fs::path old_disk = m_location.string() + ".old";
    fs::rename(m_location, old_disk);
    fs::create_directory(m_location);
    MountedTmpfs disk(m_location);
    ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
    ASSERT_EQ(std::system(("cp -a '" + old_disk.string() + "/.' '" + m_location.string() + "/'").c_str()), 0);

    remove_leftovers(m_record);
    expect_sound_after_kill(old_record, old_record, intact_before, before);
}

} // namespace
} // namespace ulvenard::install
