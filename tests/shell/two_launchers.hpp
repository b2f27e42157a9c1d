#pragma once
// Two launcher processes of one user installing at the same time while the single-instance guard has been
// tampered with: either the second start finds the first and hands itself over, or both run and their
// library operations keep each other out across processes. Either way every build on disk is recorded and
// install.json keeps both installs. Shared by the tests that need no privileges and those that need root
// (to leave folders of another user where the guard would go).

#include "shell_driver.hpp"

#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "install/verify.hpp"
#include "official/catalogs.hpp"
#include "support/install_exports.hpp"
#include "support/stopped.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ulvenard::testing::two_launchers {

namespace fs = std::filesystem;

inline constexpr std::string_view BUSY = "Another launcher operation is active.";
inline constexpr std::string_view APP_FOLDER = "com.ulvenard.launcher";

// Checks `done` until it holds or the safety limit passes.
inline bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool has_staging_folder(const fs::path& managed) {
    std::error_code error;
    for (fs::directory_iterator it(managed, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(install::STAGING_PREFIX))
            return true;
    }
    return false;
}

inline std::string install_line(const fs::path& source, const fs::path& parent) {
    return "return await ulvenardBridge.invoke('install_game', { source: " + js_text(source.string()) +
           ", parent: " + js_text(parent.string()) + " })";
}

// The environment with `name` set to `value`, or without it.
inline std::vector<std::string> with_variable(std::vector<std::string> environment, const std::string& name,
                                              std::optional<std::string> value) {
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    if (value)
        environment.push_back(name + "=" + *value);
    return environment;
}

struct Case {
    const char* name;
    // Tampers with the home before either launcher starts.
    std::function<void(const TestHome&)> prepare;
    // Each launcher's environment, from the home's own.
    std::function<std::vector<std::string>(const TestHome&)> first;
    std::function<std::vector<std::string>(const TestHome&)> second;
    // Whether the second start is to find the first and hand itself over.
    bool meet;
};

inline std::vector<std::string> unchanged(const TestHome& home) {
    return home.environment();
}

// Every folder in the managed folder is a build install.json records, and every recorded build is whole.
inline void expect_library_whole(const TestHome& home, const fs::path& managed, std::size_t builds) {
    Result<install::Library> library = install::read_library(home.install_record());
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->versions.size(), builds);
    std::set<std::string> recorded;
    for (const install::Installed& entry : library->versions) {
        EXPECT_EQ(install::verify_installation(entry, install::WithHashes::Yes), Result<void>());
        recorded.insert(entry.build.filename().string());
    }
    std::set<std::string> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(managed)) {
        if (entry.is_directory() && !entry.is_symlink())
            folders.insert(entry.path().filename().string());
    }
    EXPECT_EQ(folders, recorded) << "a build on disk is missing from install.json, or the other way round";
}

// The two launchers of `c`: the first starts an install of a large export and is held still halfway;
// then the second starts. When it is to meet the first it ends at once with 0 and nothing on standard
// error. Otherwise it runs too: its trying command is refused with BUSY and its own install waits for the
// first one's, and both end recorded.
inline void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    TestHome home;
    if (c.prepare)
        c.prepare(home);
    // A catalog download a killed launcher left: the next start removes it.
    const fs::path dead_download = home.data_folder() / official::CATALOG_DOWNLOADS_FOLDER / ".tmpDeAd01";
    install::testing::write_bytes(dead_download / official::CATALOG_FILE_NAME, "{\"signature\":");

    std::vector<install::testing::FileSpec> files = install::testing::complete_files();
    for (int i = 0; i < 48; ++i)
        files.push_back(
            {"data/part-" + std::to_string(i) + ".bin", std::string(2 << 20, static_cast<char>(i))});
    const fs::path large = install::testing::make_export(home.path() / "exports" / "1.0.0", files);
    const fs::path small = install::testing::make_export(home.path() / "exports" / "2.0.0");
    const fs::path games = home.path() / "games";
    fs::create_directories(games);
    const fs::path managed = install::managed_folder_of(fs::canonical(games));

    RunningLauncher first(c.first(home));
    ASSERT_TRUE(first.wait_ready());
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dead_download); }));
    const int first_install = first.send(install_line(large, games));
    ASSERT_TRUE(wait_until([&] { return has_staging_folder(managed); }));

    if (c.meet) {
        Finished second = run_to_end(c.second(home));
        ASSERT_TRUE(second.status);
        EXPECT_EQ(second.status->code, 0);
        EXPECT_EQ(second.err, "") << "the second start did not find the first";
        // The page driver prints once a page has loaded: a start that opened a window of its own says so.
        EXPECT_EQ(second.out, "") << "the second start opened a window of its own";
        Answer installed = first.answer(first_install);
        ASSERT_TRUE(installed.ok) << installed.text;
        expect_library_whole(home, managed, 1);
        EXPECT_EQ(first.finish(), 0);
        return;
    }

    ASSERT_TRUE(ulvenard::testing::stop_process(first.pid()));
    RunningLauncher second(c.second(home));
    const bool ready = second.wait_ready();
    EXPECT_TRUE(ready) << "the second start was expected to run a window of its own";
    if (!ready) {
        ::kill(first.pid(), SIGCONT);
        return;
    }
    // Commands that try are refused at once while the other process works.
    Answer download =
        second.run("return await ulvenardBridge.invoke('download_release', { catalog: " +
                   js_text((home.path() / "preview.json").string()) +
                   ", version: '2.0.0', parent: " + js_text(games.string()) + ", repair: false })");
    EXPECT_FALSE(download.ok);
    EXPECT_EQ(download.text, BUSY);
    Answer manage = second.run("return await ulvenardBridge.invoke('manage_installation', "
                               "{ action: 'latest', installation: null })");
    EXPECT_FALSE(manage.ok);
    EXPECT_EQ(manage.text, BUSY);
    // Its install waits for the other's: nothing of it may happen while the first one is held still.
    const int second_install = second.send(install_line(small, games));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string answered = "RESULT " + std::to_string(second_install) + " ";
    for (const std::string& line : second.lines())
        EXPECT_FALSE(line.starts_with(answered)) << "the second install did not wait: " << line;
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

    Answer first_done = first.answer(first_install);
    EXPECT_TRUE(first_done.ok) << first_done.text;
    Answer second_done = second.answer(second_install);
    EXPECT_TRUE(second_done.ok) << second_done.text;
    expect_library_whole(home, managed, 2);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.finish(), 0);
}

} // namespace ulvenard::testing::two_launchers
