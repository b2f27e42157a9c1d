// The clean-up of what earlier launchers left in a managed folder, with real launcher processes: a
// second launcher that could not set up the single-instance guard starts, sweeps and ends while the first
// one installs a large export, and the first one's install succeeds; a large leftover at start is removed
// while the page's first commands are answered by their own work.

#include "shell_driver.hpp"
#include "two_launchers.hpp"

#include "core/sha256.hpp"
#include "install/journal/journal.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "install/verify.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

namespace ulvenard::testing {
namespace {

namespace fs = std::filesystem;
using install::testing::make_export;
using install::testing::write_bytes;

using two_launchers::BUSY;
using two_launchers::wait_until;

std::optional<fs::path> staging_folder_in(const fs::path& managed) {
    std::error_code error;
    for (fs::directory_iterator it(managed, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(install::STAGING_PREFIX))
            return it->path();
    }
    return std::nullopt;
}

std::string install_line(const fs::path& source, const fs::path& parent) {
    return "return await ulvenardBridge.invoke('install_game', { source: " + js_text(source.string()) +
           ", parent: " + js_text(parent.string()) + " })";
}

class Sweeps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

TEST_F(Sweeps, ALauncherWithoutTheGuardLeavesTheInstallOfAnotherAlone) {
    TestHome home;
    // The second launcher has a state folder of its own, so its guard lives elsewhere and it misses the
    // first, while both share the install record.
    const std::vector<std::string> elsewhere = two_launchers::with_variable(
        home.environment(), "XDG_STATE_HOME", (home.path() / "other-state").string());
    std::vector<install::testing::FileSpec> files = install::testing::complete_files();
    for (int i = 0; i < 64; ++i)
        files.push_back(
            {"data/part-" + std::to_string(i) + ".bin", std::string(2 << 20, static_cast<char>(i))});
    const fs::path source = make_export(home.path() / "exports" / "large", files);
    const fs::path games = home.path() / "games";
    fs::create_directories(games);

    RunningLauncher first(home);
    ASSERT_TRUE(first.wait_ready());
    const int line = first.send(install_line(source, games));
    // The first launcher is held still while its build is half staged, however fast it copies.
    std::optional<fs::path> staging;
    ASSERT_TRUE(wait_until(
        [&] { return (staging = staging_folder_in(install::managed_folder_of(games))).has_value(); }));
    ASSERT_TRUE(ulvenard::testing::stop_process(first.pid()));
    ASSERT_TRUE(fs::exists(*staging)) << "the install ended before the test could hold it";

    {
        RunningLauncher second(elsewhere);
        const bool ready = second.wait_ready();
        EXPECT_TRUE(ready);
        EXPECT_TRUE(fs::exists(*staging));
        EXPECT_EQ(second.finish(), 0);
    }
    EXPECT_TRUE(fs::exists(*staging));
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

    Answer installed = first.answer(line);
    ASSERT_TRUE(installed.ok) << installed.text;
    Result<install::Library> library = install::read_library(home.install_record());
    ASSERT_TRUE(library) << library.error();
    ASSERT_EQ(library->versions.size(), 1u);
    EXPECT_EQ(install::verify_installation(library->versions[0], install::WithHashes::Yes), Result<void>());
    EXPECT_EQ(first.finish(), 0);
}

TEST_F(Sweeps, ALargeLeftoverAtStartKeepsNoCommandWaiting) {
    // As many files as a full build left behind by a killed uninstall.
    constexpr int FILES = 300'000;
    TestHome home;
    const fs::path games = home.path() / "games";
    fs::create_directories(games);
    const fs::path location = fs::canonical(games);
    const fs::path managed = install::managed_folder_of(location);
    ASSERT_TRUE(install::ensure_managed_folder(managed));
    install::Library known;
    known.preferred_parent = location;
    ASSERT_TRUE(install::save_library(home.install_record(), known));
    const fs::path leftover = managed / "uninstall-Ab3xY9";
    // Its journal note, as the killed uninstall wrote it before it moved a build the record no longer
    // lists: without one the folder would be nobody's to take.
    install::JournalNote note;
    note.step = install::JournalStep::Aside;
    note.name = leftover.filename().string();
    note.record = install::record_identity(home.install_record()).value();
    note.managed = managed;
    note.build = managed / "1.0.0";
    write_bytes(install::journal_of(home.install_record(), managed) / leftover.filename(),
                install::journal_note_text(note));
    for (int i = 0; i < FILES; ++i) {
        const fs::path folder = leftover / "game" / std::to_string(i / 1000);
        if (i % 1000 == 0)
            fs::create_directories(folder);
        const int fd = ::open((folder / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const fs::path source = make_export(home.path() / "exports" / "build");

    RunningLauncher launcher(home);
    ASSERT_TRUE(launcher.wait_ready());
    std::cout << "the leftover was " << (fs::exists(leftover) ? "still there" : "gone") << " at PAGE_READY\n";
    Answer installed = launcher.run(install_line(source, games));
    EXPECT_TRUE(installed.ok) << installed.text;

    // The page asked for the update check as it started; its reply is its own, whatever it says.
    const std::string prefix = "REPLY \"install_launcher_update\" ";
    std::optional<std::string> update;
    ASSERT_TRUE(wait_until([&] {
        for (const std::string& printed : launcher.lines()) {
            if (printed.starts_with(prefix))
                update = printed;
        }
        return update.has_value();
    }));
    EXPECT_EQ(update->find(BUSY), std::string::npos) << *update;
    EXPECT_TRUE(wait_until([&] { return !fs::exists(leftover); }));
    EXPECT_EQ(launcher.finish(), 0);
}

// Thousands of places that earlier launchers noted, none with anything left to clean: the start's sweep
// forgets them without the operation lock, so no command of the page in the first seconds is refused as
// busy, however long the forgetting takes.
TEST_F(Sweeps, ManyPlacesToForgetAtStartRefuseNoCommand) {
    constexpr int PLACES = 5000;
    constexpr auto FIRST_SECONDS = std::chrono::seconds(10);
    TestHome home;
    const fs::path notes = home.data_folder() / install::WORK_LOCATIONS_FOLDER;
    // Each a marked managed folder, as a place the launcher once installed into.
    for (int i = 0; i < PLACES; ++i) {
        const fs::path location = home.path() / "places" / std::to_string(i);
        fs::create_directories(location);
        ASSERT_TRUE(install::ensure_managed_folder(install::managed_folder_of(location)));
        write_bytes(notes / sha256_hex(location.string()), location.string());
    }
    const std::string latest =
        "return await ulvenardBridge.invoke('manage_installation', { action: 'latest', path: null })";

    RunningLauncher launcher(home);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(launcher.wait_ready());
    std::cout << install::testing::names_in(notes).size() << " places noted at PAGE_READY\n";
    int answered = 0;
    while (std::chrono::steady_clock::now() - started < FIRST_SECONDS) {
        Answer chosen = launcher.run(latest);
        ASSERT_TRUE(chosen.ok) << "answer " << answered << ": " << chosen.text;
        ++answered;
    }
    std::cout << answered << " commands answered in the first seconds, "
              << install::testing::names_in(notes).size() << " places still noted\n";
    EXPECT_EQ(launcher.finish(), 0);
}

} // namespace
} // namespace ulvenard::testing
