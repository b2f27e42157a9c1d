/*
 * Tests the reader and writer as plain text round trips, then the keeper's file handling in a
 * temporary folder, without attaching any window. Each saved window is turned by `describe` into
 * one string of six fields, so a case compares a single line. A read or written text is always
 * checked through `read_window_states`, not as raw JSON. Each file test gets its own new folder
 * from the fixture, so one test's files never meet another's.
 */
#include "framework/gtk/window_state.hpp"

#include "core/temp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace ulvenard::framework::gtk {
namespace {

// All four properties the keeper can keep; 8 and 16 are not among them.
constexpr StateFlags KEPT = STATE_SIZE | STATE_POSITION | STATE_MAXIMIZED | STATE_FULLSCREEN;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string describe(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "-";
}
std::string describe(const std::optional<bool>& value) {
    return value ? (*value ? "true" : "false") : "-";
}
// Fields run width, height, x, y, maximized, fullscreen, with "-" for absent: {990, 740, -20, 15,
// true, false} gives "990 740 -20 15 true false".
std::string describe(const SavedWindow& window) {
    return describe(window.width) + " " + describe(window.height) + " " + describe(window.x) + " " +
           describe(window.y) + " " + describe(window.maximized) + " " + describe(window.fullscreen);
}

TEST(WindowStates, ReadingKeepsEachSoundMemberAndDropsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> main; // what is read for "main", or no entry
    };
    const std::vector<Case> cases = {
        {"everything", R"({"main": {"width": 990, "height": 740, "x": -20, "y": 15, "maximized": true,
           "fullscreen": false}})",
         "990 740 -20 15 true false"},
        {"only a size", R"({"main": {"width": 1000, "height": 800}})", "1000 800 - - - -"},
        {"what is not kept", R"({"main": {"visible": false, "decorations": false}})", "- - - - - -"},
        {"wrong types", R"({"main": {"width": "990", "height": 1.5, "maximized": 1, "x": null}})",
         "- - - - - -"},
        {"out of range", R"({"main": {"width": 0, "height": -4, "x": 40000, "y": -40000}})", "- - - - - -"},
        // Above the signed 64-bit range; taken as signed, x and y would be -1 and -32767.
        {"past the signed range",
         R"({"main": {"width": 9223372036854775808, "height": 9223372036854776798,
           "x": 18446744073709551615, "y": 18446744073709518849}})",
         "- - - - - -"},
        {"the limits themselves", R"({"main": {"width": 32767, "height": 1, "x": -32767, "y": 32767}})",
         "32767 1 -32767 32767 - -"},
        {"a window that is no object", R"({"main": [1, 2]})", std::nullopt},
        {"not an object", R"([{"main": {}}])", std::nullopt},
        {"broken", R"({"main": {"width": 990,)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavedWindows windows = read_window_states(c.text);
        auto found = windows.find("main");
        // A case whose `main` is empty expects no entry at all, either because the whole text was
        // refused or because the member was not an object.
        ASSERT_EQ(found != windows.end(), c.main.has_value());
        if (c.main) {
            EXPECT_EQ(describe(found->second), *c.main);
        }
    }
}

TEST(WindowStates, WritingKeepsOnlyTheSelectedProperties) {
    SavedWindows windows;
    // Aggregate order matches `describe`: 1100 wide, 820 high, at 120, 90, maximized, not
    // fullscreen.
    windows["main"] = SavedWindow{1100, 820, 120, 90, true, false};
    struct Case {
        StateFlags selection;
        std::string members;
    };
    const std::vector<Case> cases = {
        {KEPT, "1100 820 120 90 true false"},
        {STATE_SIZE, "1100 820 - - - -"},
        {STATE_POSITION | STATE_FULLSCREEN, "- - 120 90 - false"},
        {STATE_MAXIMIZED, "- - - - true -"},
        {0, "- - - - - -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        // Even with selection 0 the label is written as an empty object, so "main" is read back
        // with every field absent rather than lost.
        SavedWindows back = read_window_states(write_window_states(windows, c.selection));
        ASSERT_EQ(back.count("main"), 1u);
        EXPECT_EQ(describe(back["main"]), c.members);
    }
}

class WindowStateKeeperFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The "window-state-" prefix names the folder; a failure stops this test's setup with the
        // error text.
        Result<TempFolder> folder =
            TempFolder::create(std::filesystem::temp_directory_path(), "window-state-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
    }
    const std::filesystem::path& folder() const { return m_folder->path(); }

private:
    std::optional<TempFolder> m_folder;
};

TEST_F(WindowStateKeeperFile, SavingWritesTheWholeFileThroughATemporaryOneAndKeepsOtherWindows) {
    std::filesystem::path file = folder() / "com.example" / "window-state.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"main": {"width": 1000, "height": 760}, "other": {"x": 5, "y": 6}})";

    // The constructor reads the file at once; with no window attached, save writes back exactly
    // what was read, so both labels survive.
    WindowStateKeeper keeper(file, KEPT);
    ASSERT_TRUE(keeper.save());
    SavedWindows saved = read_window_states(read_text(file));
    EXPECT_EQ(describe(saved["main"]), "1000 760 - - - -");
    EXPECT_EQ(describe(saved["other"]), "- - 5 6 - -");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        ++entries;
    }
    // Only the target file in its folder shows the temporary was persisted over it, not left
    // beside it.
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST_F(WindowStateKeeperFile, AMissingFolderIsMadeAndAFileThatCannotBeReadMeansNothingSaved) {
    std::filesystem::path file = folder() / "new" / "window-state.json";
    WindowStateKeeper fresh(file, KEPT);
    // Save makes the missing "new" folder; with nothing read, the writer dumps an empty object
    // plus its newline.
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(read_text(file), "{}\n");

    // A FIFO in the file's place must neither block the start nor be taken for a state.
    std::filesystem::path fifo = folder() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Getting to the next line at all shows the constructor returned instead of blocking on the
    // FIFO.
    WindowStateKeeper blocked(fifo, KEPT);
    EXPECT_EQ(blocked.file(), fifo);
}

TEST_F(WindowStateKeeperFile, AFailedSaveReportsItAndLeavesNothingBehind) {
    // A folder with something in it stands where the file goes: no rename can replace it.
    std::filesystem::path file = folder() / "window-state.json";
    std::filesystem::create_directories(file / "inside");
    WindowStateKeeper keeper(file, KEPT);
    // Persisting cannot replace a non-empty folder, so save fails and the folder stays as it was.
    EXPECT_FALSE(keeper.save());
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
    // Every entry left in the test folder must be the target itself, so no temporary file remains
    // after the failure.
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        EXPECT_EQ(entry.path(), file) << "left behind";
    }
}

} // namespace
} // namespace ulvenard::framework::gtk
