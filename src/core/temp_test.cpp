/*
 * Tests TempFile, TempFolder and their removal errors inside a fresh folder made for each test:
 * names, modes, what the drop removes or leaves, and that each failure gives the system's text.
 * platform::FileFaults, alive for a scope, makes a chosen call of an operation fail with a given
 * errno and records the calls made. The tests use it both to force failures and to count attempts,
 * and they expect its faults to stop when it goes out of scope. After each case, the folder
 * listing shows what was left behind.
 */
#include "core/temp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

namespace ulvenard {
namespace {

namespace fs = std::filesystem;
using platform::FileFaults;
using platform::FileOp;

// Each test gets its own empty folder under the system's temporary folder, so listings see only
// what that test made.
class TempTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "temp-test-XXXXXX").string();
        // mkdtemp replaces the six X's in place and creates the folder with mode 0700; a null
        // result stops the test before `root` is set.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    // Removes the whole folder, with anything a test kept or left behind.
    void TearDown() override { fs::remove_all(root); }

    // Names only, one level deep, in whatever order the directory gives; the tests compare counts
    // or a single entry, so the order does not matter.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
};

TEST_F(TempTest, NamesArePrefixPlusSixLettersOrDigits) {
    // The three prefixes used below, each followed by exactly six letters or digits; regex_match
    // needs the whole name to fit.
    const std::regex form(R"((\.tmp|build-|uninstall-)[A-Za-z0-9]{6})");
    std::set<std::string> seen;
    std::vector<TempFile> files;
    std::vector<TempFolder> folders;
    for (int i = 0; i < 20; ++i) {
        auto file = TempFile::create(root, ".tmp");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->path().parent_path(), root);
        seen.insert(file->path().filename().string());
        // Every file and folder is held to the end, so all sixty exist at once and exclusive
        // creation has to find a distinct name for each.
        files.push_back(std::move(*file));
        for (const char* prefix : {"build-", "uninstall-"}) {
            auto folder = TempFolder::create(root, prefix);
            ASSERT_TRUE(folder);
            seen.insert(folder->path().filename().string());
            folders.push_back(std::move(*folder));
        }
    }
    // Twenty rounds of one file and two folders give 60 names; a smaller set would mean two
    // objects got the same name.
    EXPECT_EQ(seen.size(), 60u);
    for (const auto& name : seen)
        EXPECT_TRUE(std::regex_match(name, form)) << name;
}

TEST_F(TempTest, CreatedPrivateAndRemovedByTheDrop) {
    fs::path file_path;
    fs::path folder_path;
    {
        auto file = TempFile::create(root, ".tmp");
        auto folder = TempFolder::create(root, "build-");
        ASSERT_TRUE(file && folder);
        file_path = file->path();
        folder_path = folder->path();
        struct stat st;
        ASSERT_EQ(::stat(file_path.c_str(), &st), 0);
        // The file must have no group or other bits, and the folder must be exactly 0700.
        EXPECT_EQ(st.st_mode & 0077, 0u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(::stat(folder_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // A folder goes with its contents; a link inside it goes without its target.
        fs::create_directories(folder_path / "a" / "b");
        std::ofstream(folder_path / "a" / "b" / "file") << "x";
        std::ofstream(root / "outside") << "keep";
        // The link points outside the temporary folder, so the check on `outside` after the scope
        // shows that removal did not follow it.
        fs::create_symlink(root / "outside", folder_path / "link");
    }
    EXPECT_FALSE(fs::exists(file_path));
    EXPECT_FALSE(fs::exists(folder_path));
    EXPECT_EQ(read(root / "outside"), "keep");
}

TEST_F(TempTest, KeptEntriesStay) {
    fs::path file_path;
    fs::path folder_path;
    {
        auto file = TempFile::create(root, ".tmp");
        auto folder = TempFolder::create(root, "build-");
        ASSERT_TRUE(file && folder);
        // Both are kept before the scope ends, so their drops only close them.
        file_path = file->keep();
        folder_path = folder->keep();
        // Moving another over a kept one leaves the kept one on disk; the newcomer goes with the scope.
        auto other = TempFile::create(root, ".tmp");
        ASSERT_TRUE(other);
        *file = std::move(*other);
    }
    EXPECT_TRUE(fs::is_regular_file(file_path));
    EXPECT_TRUE(fs::is_directory(folder_path));
    // Only the kept file and the kept folder remain: the move left the kept file on disk, and the
    // newcomer's file went with `file`'s drop.
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(TempTest, PersistReplacesTheTargetWhole) {
    std::ofstream(root / "install.json") << "old record";
    {
        auto file = TempFile::create(root, ".tmp");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new record"));
        ASSERT_TRUE(file->sync());
        // After the rename the object names install.json and no longer owns it, so close and the
        // drop leave it; no temporary name is listed.
        ASSERT_TRUE(file->persist(root / "install.json"));
        EXPECT_EQ(file->path(), root / "install.json");
        ASSERT_TRUE(file->close());
    }
    EXPECT_EQ(read(root / "install.json"), "new record");
    EXPECT_EQ(entries(), std::vector<std::string>{"install.json"});
}

TEST_F(TempTest, FailedPersistLeavesTheTargetAndNoTemporaryFile) {
    std::ofstream(root / "install.json") << "old record";
    {
        FileFaults faults;
        // The first rename fails with EBUSY; the expected text is the system's message for that
        // code.
        faults.fail(FileOp::Rename, 1, EBUSY);
        auto file = TempFile::create(root, ".tmp");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new record"));
        auto persisted = file->persist(root / "install.json");
        ASSERT_FALSE(persisted);
        EXPECT_EQ(persisted.error(), "Device or resource busy");
    }
    EXPECT_EQ(read(root / "install.json"), "old record");
    // The failed persist left the file owned, so the drop removed the temporary file and only the
    // old record remains.
    EXPECT_EQ(entries(), std::vector<std::string>{"install.json"});
}

TEST_F(TempTest, ExistingNamesAreRetriedWithFreshOnes) {
    FileFaults faults;
    // The first two file opens and the first folder mkdir report the name as taken, forcing
    // retries: three opens and two mkdirs in all.
    faults.fail(FileOp::Open, 1, EEXIST);
    faults.fail(FileOp::Open, 2, EEXIST);
    faults.fail(FileOp::Mkdir, 1, EEXIST);
    auto file = TempFile::create(root, ".tmp");
    auto folder = TempFolder::create(root, "build-");
    ASSERT_TRUE(file && folder);
    std::set<std::string> tried;
    for (const auto& call : faults.calls())
        tried.insert(call.path);
    EXPECT_EQ(faults.count(FileOp::Open), 3u);
    EXPECT_EQ(faults.count(FileOp::Mkdir), 2u);
    EXPECT_EQ(tried.size(), 5u); // every attempt under a new name
}

TEST_F(TempTest, CreationFailuresAreTheSystemsText) {
    // A folder that does not exist fails at the first open, with ENOENT's text unchanged.
    auto file = TempFile::create(root / "missing", ".tmp");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "No such file or directory");
    FileFaults faults;
    faults.fail(FileOp::Mkdir, 1, EROFS);
    auto folder = TempFolder::create(root, "build-");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Read-only file system");
}

TEST_F(TempTest, RemovalOnRequestReportsTextAndPath) {
    auto folder = TempFolder::create(root, "uninstall-");
    ASSERT_TRUE(folder);
    fs::path path = folder->path();
    std::ofstream(path / "inside") << "x";
    {
        FileFaults faults;
        faults.fail(FileOp::Remove, 2, EBUSY); // the folder itself, after its file
        auto removed = folder->remove();
        ASSERT_FALSE(removed);
        // The system's text, then the folder's path in double quotes, as removal_error builds it.
        EXPECT_EQ(removed.error(), "Device or resource busy at path \"" + path.string() + "\"");
    }
    EXPECT_TRUE(fs::exists(path));
    // The failed remove left the folder owned, so a second call with no fault set removes the
    // folder and its file.
    ASSERT_TRUE(folder->remove());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(entries().empty());
}

// The whole life of a temporary file, each step in turn made to fail: the error is the injected one's
// text, and nothing is left in the folder.
TEST_F(TempTest, EveryFailingStepGivesItsErrorAndLeavesNoFile) {
    // The k-th error goes with the k-th step: each step of `life` is expected to make exactly one
    // call inside `root`, so failing the k-th such call fails step k.
    const int errors[] = {EACCES, ENOSPC, EIO, EDQUOT, EBUSY};
    const char* steps[] = {"create", "write", "fsync", "close", "remove"};
    // Returns false at the first failing step with its text in `error`; the file goes out of scope
    // with the lambda's return, so its drop runs on every path.
    auto life = [&](std::string& error) -> bool {
        auto file = TempFile::create(root, ".tmp");
        if (!file)
            return error = file.error(), false;
        if (auto w = file->write("record"); !w)
            return error = w.error(), false;
        if (auto s = file->sync(); !s)
            return error = s.error(), false;
        if (auto c = file->close(); !c)
            return error = c.error(), false;
        if (auto r = file->remove(); !r)
            return error = r.error(), false;
        return true;
    };

    for (std::size_t k = 1; k <= std::size(errors); ++k) {
        SCOPED_TRACE(steps[k - 1]);
        std::string error;
        {
            FileFaults faults;
            faults.limit_to(root);
            // limit_to keeps calls outside `root` from counting, so the k-th counted call is step
            // k's own.
            faults.fail_any(k, errors[k - 1]);
            EXPECT_FALSE(life(error));
            EXPECT_EQ(faults.fired(), 1u);
            // starts_with rather than equality, because the remove step's text has the path
            // appended.
            EXPECT_TRUE(error.starts_with(platform::os_error_text(errors[k - 1]))) << error;
            auto calls = faults.calls();
            ASSERT_GE(calls.size(), k);
            EXPECT_TRUE(calls[k - 1].injected);
        }
        // Even when close or remove failed, the file was still owned, so its drop removed it.
        EXPECT_TRUE(entries().empty());
    }
    // With no fault the same steps succeed, so each step above really was reached.
    std::string error;
    FileFaults faults;
    faults.limit_to(root);
    EXPECT_TRUE(life(error)) << error;
    // Exactly five calls with no fault confirms the one-call-per-step mapping the loop relies on.
    EXPECT_EQ(faults.count_all(), std::size(errors));
    EXPECT_TRUE(entries().empty());
}

} // namespace
} // namespace ulvenard
