/*
 * Exercises the platform file layer against real files: opening and writing files, reading whole
 * files, making and removing folder trees, the descriptor-based folder walk, folder listing, and
 * the fault seam that logs calls and fails chosen ones. Each test works in its own folder, which
 * the fixture makes with mkdtemp in SetUp and removes in TearDown, so no test sees another's
 * files. Fault tests create a FileFaults, arm it with fail, fail_any or limit_to, run layer calls,
 * and then check both the error returned and the calls it logged, in order.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace ulvenard::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, made with mkdtemp so these tests do not depend on the layer they test.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer;
        // pattern.data() gives one, and afterwards it holds the folder's real name.
        std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
        // A fatal assertion in SetUp stops gtest from running the test body, so no test runs with
        // an unset root.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    // Cleans up with the standard library rather than the layer's remove_tree, so cleanup does not
    // depend on the code under test.
    void TearDown() override { fs::remove_all(root); }

    // Makes any missing parent folders first, so a test can place a file several levels deep in
    // one call; binary mode keeps the bytes exactly as given.
    void put(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // The test's own folder, set by SetUp; every path a test touches is built below it.
    fs::path root;
};

TEST_F(FilesTest, WrittenFileReadsBack) {
    fs::path path = root / "a.txt";
    auto file = File::open(path, OpenMode::CreateNew);
    ASSERT_TRUE(file);
    // The second write follows the first rather than replacing it: the reader expects "hello " +
    // "world".
    ASSERT_TRUE(file->write("hello "));
    ASSERT_TRUE(file->write("world"));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
    auto content = read_file(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "hello world");
}

TEST_F(FilesTest, OpenModes) {
    fs::path path = root / "m.txt";
    put(path, "old");

    // CreateNew must refuse an existing path with the system's EEXIST and leave its content alone,
    // because the Append step below expects "old" to still be there.
    auto exclusive = File::open(path, OpenMode::CreateNew);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().code, EEXIST);

    auto append = File::open(path, OpenMode::Append);
    ASSERT_TRUE(append);
    ASSERT_TRUE(append->write("+more"));
    ASSERT_TRUE(append->close());
    EXPECT_EQ(*read_file(path), "old+more");

    auto truncate = File::open(path, OpenMode::Truncate);
    ASSERT_TRUE(truncate);
    ASSERT_TRUE(truncate->write("new"));
    ASSERT_TRUE(truncate->close());
    EXPECT_EQ(*read_file(path), "new");

    // The third argument is the mode for the new file, which the system then narrows by the
    // process umask.
    auto created = File::open(root / "fresh", OpenMode::CreateNew, 0640);
    ASSERT_TRUE(created);
    struct stat st;
    ASSERT_EQ(::stat((root / "fresh").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0640 & ~[] {
            mode_t mask = ::umask(0);
            ::umask(mask);
            return mask;
        }());
}

// Each descriptor the layer hands out, from a file or from either end of a pipe, is expected to
// carry FD_CLOEXEC, so a program started by exec does not inherit it.
TEST_F(FilesTest, DescriptorsAreCloseOnExec) {
    put(root / "f", "x");
    auto file = File::open(root / "f", OpenMode::Read);
    ASSERT_TRUE(file);
    EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(FilesTest, OnlyRegularFilesAreReadWhole) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_directory(root / "folder");
    put(root / "target", "through the link");
    fs::create_symlink(root / "target", root / "link");

    struct Case {
        const char* name;
        bool ok;
        int code;
        std::string text;
    };
    // The link resolves to target, so both read the same text. Failing cases compare text() as
    // well as the code, so each message is fixed by this test too.
    const Case cases[] = {
        {"target", true, 0, ""},
        {"link", true, 0, ""},
        // A FIFO must be refused at once, not block the reader waiting for a writer.
        {"fifo", false, EINVAL, "Not a regular file"},
        {"folder", false, EISDIR, "Is a directory"},
        {"missing", false, ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = read_file(root / c.name);
        // ASSERT rather than EXPECT, because dereferencing the value or calling error() on the
        // wrong side of the result would be undefined.
        ASSERT_EQ(content.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*content, "through the link");
            continue;
        }
        EXPECT_EQ(content.error().code, c.code);
        EXPECT_EQ(content.error().text(), c.text);
    }
}

TEST_F(FilesTest, NotFoundCoversMissingFoldersOnThePath) {
    put(root / "file", "x");
    // is_not_found must cover a missing folder on the path (ENOENT) and a file used as a folder
    // (ENOTDIR), but not a folder read as a file.
    EXPECT_TRUE(read_file(root / "no" / "such" / "file").error().is_not_found());
    EXPECT_TRUE(read_file(root / "file" / "below").error().is_not_found()); // ENOTDIR
    EXPECT_FALSE(read_file(root).error().is_not_found());
}

TEST_F(FilesTest, MakeFoldersCreatesEveryMissingAncestor) {
    put(root / "plain", "x");
    struct Case {
        std::string path;
        int code; // 0: success
    };
    // Cases run in order and share one tree. The second a/b/c finds the folder the first one made
    // and must still succeed. The trailing slash in a/b/d/ must not count as an empty last name.
    // plain is a file, so making it fails with EEXIST, and a name below it fails with ENOTDIR.
    const Case cases[] = {
        {"a/b/c", 0},  {"a/b/c", 0}, // existing folder
        {"a/b/d/", 0}, {"plain", EEXIST}, {"plain/below", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto made = make_folders(root / c.path);
        if (c.code == 0) {
            ASSERT_TRUE(made) << made.error().text();
            EXPECT_TRUE(fs::is_directory(root / c.path));
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().code, c.code);
        }
    }
}

TEST_F(FilesTest, RemoveTreeRemovesLinksNotTheirTargets) {
    put(root / "outside" / "keep.txt", "keep");
    put(root / "tree" / "a" / "b" / "file", "x");
    put(root / "tree" / "top", "y");
    // One link to a folder and one to a file, both pointing outside the tree; removing the tree
    // must delete the links themselves and keep outside/keep.txt.
    fs::create_directory_symlink(root / "outside", root / "tree" / "a" / "folder-link");
    fs::create_symlink(root / "outside" / "keep.txt", root / "tree" / "file-link");
    ASSERT_EQ(::mkfifo((root / "tree" / "fifo").c_str(), 0600), 0);

    ASSERT_TRUE(remove_tree(root / "tree"));
    // symlink_status does not follow links, so a link left at tree would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
    EXPECT_EQ(*read_file(root / "outside" / "keep.txt"), "keep");

    // A link given directly is removed itself.
    fs::create_directory_symlink(root / "outside", root / "direct");
    // A link passed as the top is removed as an entry; the folder it points to keeps its file.
    ASSERT_TRUE(remove_tree(root / "direct"));
    EXPECT_TRUE(fs::exists(root / "outside" / "keep.txt"));

    // A missing top is reported as ENOENT rather than treated as already removed.
    EXPECT_EQ(remove_tree(root / "gone").error().code, ENOENT);
}

TEST_F(FilesTest, RemoveTreeHandlesDeepNesting) {
    // The walk keeps its own list of pending folders, so depth costs no stack; the nesting stays well
    // inside the path length limit.
    fs::path deep = root / "deep";
    // 300 levels of "d/" add about 600 characters, well below the usual 4096-byte limit for one
    // path.
    for (int i = 0; i < 300; ++i)
        deep /= "d";
    ASSERT_TRUE(make_folders(deep));
    put(deep / "leaf", "x");
    ASSERT_TRUE(remove_tree(root / "deep"));
    EXPECT_FALSE(fs::exists(root / "deep"));
}

// A chain of `depth` folders named `name` below `top`, made by descriptors so that it can go past the
// path length limit; returns nothing, the deepest folder's descriptor stays with the caller.
int make_chain(const fs::path& top, std::size_t depth, const std::string& name) {
    fs::create_directories(top);
    // The loop stops as soon as open or openat returns -1, and at then carries -1 out to the
    // caller.
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i < depth && at >= 0; ++i) {
        if (::mkdirat(at, name.c_str(), 0755) != 0) {
            ::close(at);
            return -1;
        }
        // The child is opened through the parent before the parent is closed, so at most two
        // descriptors are open at once, and no call sees more than one name.
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

// Creates a new one-byte file named name in the folder held by the descriptor; O_EXCL makes an
// existing name fail. An ASSERT in this void helper returns only from the helper.
void put_at(int folder, const char* name, mode_t mode = 0644) {
    int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

TEST_F(FilesTest, RemoveTreeGivesBackOwnerAccessToReadOnlyFolders) {
    // Builds keep their folders' modes; for a user who is not root, a folder without write permission
    // cannot be emptied until its owner gets the permission back. Run as root the modes bind nothing, so
    // this tells only when the suite runs as a player would.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, mode_t>> folders; // outermost first
    };
    // Files are put in every folder before any mode changes, since a folder without write
    // permission would refuse a new file. Modes are then set innermost first. Mode 0311 lets a
    // path pass through the folder but not list its names.
    const Case cases[] = {
        {"read-only build", {{"tree", 0555}, {"tree/data", 0555}, {"tree/data/saves", 0555}}},
        {"read-only inside a writable folder", {{"tree", 0755}, {"tree/data", 0555}}},
        {"no permission at all deep down", {{"tree", 0755}, {"tree/a", 0500}, {"tree/a/b", 0000}}},
        {"search but no read", {{"tree", 0311}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [folder, mode] : c.folders)
            put(root / folder / "file", "x");
        for (auto it = c.folders.rbegin(); it != c.folders.rend(); ++it)
            ASSERT_EQ(::chmod((root / it->first).c_str(), it->second), 0);

        // Every case rebuilds tree below the same root, so a case can only build its tree after
        // the previous case's removal has succeeded.
        auto removed = remove_tree(root / "tree");
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
    }
}

TEST_F(FilesTest, RemoveTreeGoesPastThePathLengthLimit) {
    // 2,000 folders of 20 characters: 42,000 characters of path, ten times what one system call takes,
    // with a file at the bottom of the chain in a folder that may not be written.
    int deepest = make_chain(root / "tree", 2000, std::string(20, 'd'));
    ASSERT_GE(deepest, 0);
    put_at(deepest, "leaf");
    // Uses fchmod through the held descriptor because the deepest folder has no path short enough
    // for one call; it is made read-only only after the leaf is in it.
    ASSERT_EQ(::fchmod(deepest, 0555), 0);
    ::close(deepest);

    auto removed = remove_tree(root / "tree");
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
}

TEST_F(FilesTest, FolderWalkHoldsFewFoldersAndComesBackUpToTheSameOnes) {
    int deepest = make_chain(root / "tree", 50, "level");
    ASSERT_GE(deepest, 0);
    ::close(deepest);
    // Opened with 3, the number of held folders the note below refers to, so the 50-level descent
    // and return must work with fewer folders held than levels.
    auto walk = FolderWalk::open(root / "tree", 3);
    ASSERT_TRUE(walk);

    // Down the chain, noting each folder's identity, then back up past the three held ones.
    std::vector<ino_t> inodes;
    // Records each level's inode before entering the next, so inodes[i] is the folder at depth i.
    for (int i = 0; i < 50; ++i) {
        struct stat st;
        ASSERT_EQ(::fstat(walk->fd(), &st), 0);
        inodes.push_back(st.st_ino);
        ASSERT_TRUE(walk->enter("level"));
    }
    EXPECT_EQ(walk->depth(), 50u);
    // 50 names of five characters joined by 49 slashes: 50 * 6 - 1 = 299.
    EXPECT_EQ(walk->relative().native().size(), 50 * 6 - 1);
    // Leaving from depth i + 1 lands at depth i, whose inode was recorded earlier; levels above
    // the held ones must be reopened and still be the same folders.
    for (int i = 49; i >= 0; --i) {
        ASSERT_TRUE(walk->leave());
        struct stat st;
        ASSERT_EQ(::fstat(walk->fd(), &st), 0);
        EXPECT_EQ(st.st_ino, inodes[static_cast<std::size_t>(i)]) << i;
    }
    // At depth 0 there is nothing to leave, so leave fails with EINVAL.
    EXPECT_EQ(walk->leave().error().code, EINVAL);

    // A link is never entered, a file neither.
    fs::create_directory_symlink(root / "tree" / "level", root / "tree" / "link");
    put(root / "tree" / "file", "x");
    EXPECT_FALSE(walk->enter("link"));
    EXPECT_FALSE(walk->enter("file"));
    // Both refused enters leave the walk where it was.
    EXPECT_EQ(walk->depth(), 0u);

    // go_to leaves to the folder it shares with the current one and enters the rest.
    ASSERT_TRUE(walk->go_to({"level", "level", "level", "level", "level"}));
    put(root / "tree" / "level" / "level" / "mark", "x");
    // From depth five, the first two names are shared, so go_to leaves three levels and enters
    // none. list then shows that folder's entries: the next level and mark.
    ASSERT_TRUE(walk->go_to({"level", "level"}));
    auto names = walk->list();
    ASSERT_TRUE(names);
    std::ranges::sort(*names);
    EXPECT_EQ(*names, (std::vector<std::string>{"level", "mark"}));
}

TEST_F(FilesTest, FolderWalkFollowsNamesWhenAFolderLetGoWasMoved) {
    int deepest = make_chain(root / "tree", 6, "level");
    ASSERT_GE(deepest, 0);
    ::close(deepest);
    auto walk = FolderWalk::open(root / "tree", 2);
    ASSERT_TRUE(walk);
    // Going down six levels while holding only two means the lower folders are let go and must be
    // found again on the way up.
    ASSERT_TRUE(walk->go_to({"level", "level", "level", "level", "level", "level"}));
    // The fifth folder, held by the walk, moves elsewhere: ".." of it is no longer the fourth, so coming
    // back up goes by the names, as a walk by paths would, and finds what took its place.
    const fs::path fourth = root / "tree" / "level" / "level" / "level" / "level";
    // The folder at depth 5 moves out of the tree, and a folder named new is made in the fourth,
    // where the walk will land.
    fs::rename(fourth / "level", root / "moved");
    fs::create_directories(fourth / "new");
    // Two leaves from depth 6 reach depth 4. Its listing must show new alone, because the moved
    // folder is gone from it.
    ASSERT_TRUE(walk->leave());
    ASSERT_TRUE(walk->leave());
    auto names = walk->list();
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, std::vector<std::string>{"new"});
}

TEST_F(FilesTest, SeamFailsTheChosenCallOfEachKind) {
    struct Case {
        FileOp op;
        std::size_t nth;
        int error;
    };
    // fail(op, nth, error) targets the nth call of one kind. Open #1 is File::open, Write #2 is
    // the "two" piece, and Fsync #1 is file->sync while Fsync #2 is sync_folder. Every other kind
    // is made once by run.
    const Case cases[] = {
        {FileOp::Open, 1, EACCES},  {FileOp::Write, 2, ENOSPC}, {FileOp::Fsync, 1, EIO},
        {FileOp::Close, 1, EDQUOT}, {FileOp::Rename, 1, EXDEV}, {FileOp::Read, 1, EIO},
        {FileOp::Remove, 1, EBUSY}, {FileOp::Mkdir, 1, EROFS},  {FileOp::Fsync, 2, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(file_op_name(c.op)) + " #" + std::to_string(c.nth));
        // Remade for each case, so CreateNew never finds an f or g left by an earlier case.
        fs::remove_all(root / "work");
        fs::create_directory(root / "work");
        fs::path path = root / "work" / "f";
        FileFaults faults;
        faults.fail(c.op, c.nth, c.error);

        // One sequence that makes every kind of call; the first failure stops it.
        auto run = [&]() -> OsResult<void> {
            auto file = File::open(path, OpenMode::CreateNew);
            if (!file)
                return std::unexpected(file.error());
            for (const char* piece : {"one", "two"}) {
                if (auto w = file->write(piece); !w)
                    return w;
            }
            if (auto s = file->sync(); !s)
                return s;
            if (auto cl = file->close(); !cl)
                return cl;
            if (auto r = rename_path(path, root / "work" / "g"); !r)
                return r;
            if (auto f = sync_folder(root / "work"); !f)
                return f;
            if (auto rd = read_file(root / "work" / "g"); !rd)
                return std::unexpected(rd.error());
            if (auto m = make_folder(root / "work" / "sub"); !m)
                return m;
            return remove_file(root / "work" / "g");
        };
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.error);
        // fired counts injected failures; there is exactly one because run stops at the first
        // error.
        EXPECT_EQ(faults.fired(), 1u);

        auto calls = faults.calls();
        ASSERT_FALSE(calls.empty());
        // The injected call is the last one logged, so any call made after it would show up here.
        EXPECT_EQ(calls.back().op, c.op);
        EXPECT_TRUE(calls.back().injected);
        EXPECT_EQ(calls.back().error, c.error);
        // The count of that kind equals nth, which shows that the injected call was the nth of its
        // kind.
        EXPECT_EQ(faults.count(c.op), c.nth);
    }
}

TEST_F(FilesTest, SyncFolderFlushesAFolderAndRefusesWhatIsNone) {
    put(root / "plain", "x");
    FileFaults faults;
    // All three calls are logged as Fsync, including the two that fail with ENOENT and ENOTDIR.
    EXPECT_TRUE(sync_folder(root));
    EXPECT_EQ(sync_folder(root / "missing").error().code, ENOENT);
    EXPECT_EQ(sync_folder(root / "plain").error().code, ENOTDIR);
    EXPECT_EQ(faults.count(FileOp::Fsync), 3u);
}

TEST_F(FilesTest, InjectedFailureSkipsTheRealCall) {
    put(root / "a", "x");
    FileFaults faults;
    faults.fail(FileOp::Rename, 1, EIO);
    faults.fail(FileOp::Remove, 1, EPERM);
    // The injected rename fails without touching the file system: a stays and b never appears.
    EXPECT_FALSE(rename_path(root / "a", root / "b"));
    EXPECT_TRUE(fs::exists(root / "a"));
    EXPECT_FALSE(fs::exists(root / "b"));
    EXPECT_FALSE(remove_file(root / "a"));
    EXPECT_TRUE(fs::exists(root / "a"));
    // The armed faults are spent: the next calls are real.
    EXPECT_TRUE(remove_file(root / "a"));
    EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(FilesTest, InjectedCloseStillReleasesTheDescriptor) {
    FileFaults faults;
    faults.fail(FileOp::Close, 1, EIO);
    auto file = File::open(root / "c", OpenMode::CreateNew);
    ASSERT_TRUE(file);
    int fd = file->fd();
    EXPECT_EQ(file->close().error().code, EIO);
    EXPECT_FALSE(file->is_open());
    // fcntl on the old number fails, so the descriptor was released even though close reported
    // EIO.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(FilesTest, SeamLogsRealFailuresAndCountsAnyKind) {
    FileFaults faults;
    // fail_any(3, ENOSPC) fails the third call of any kind. The real ENOENT from read_file is call
    // 1, the open is call 2, and the write is call 3.
    faults.fail_any(3, ENOSPC);
    EXPECT_EQ(read_file(root / "missing").error().code, ENOENT); // call 1, a real failure
    auto file = File::open(root / "x", OpenMode::CreateNew);     // call 2
    ASSERT_TRUE(file);
    EXPECT_EQ(file->write("data").error().code, ENOSPC); // call 3, injected

    auto calls = faults.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, FileOp::Open);
    EXPECT_EQ(calls[0].error, ENOENT);
    EXPECT_FALSE(calls[0].injected);
    // The log keeps the path text of calls made on a path.
    EXPECT_EQ(calls[0].path, (root / "missing").string());
    EXPECT_EQ(calls[1].error, 0);
    EXPECT_EQ(calls[2].op, FileOp::Write);
    EXPECT_TRUE(calls[2].injected);
    EXPECT_EQ(faults.count_all(), 3u);
}

TEST_F(FilesTest, SeamLimitedToAFolderIgnoresOtherPaths) {
    fs::create_directory(root / "in");
    FileFaults faults;
    // Limited to in, the seam neither fails nor counts out and inside, so only the mkdir below in
    // is logged and count_all is 1.
    faults.limit_to(root / "in");
    faults.fail(FileOp::Mkdir, 1, EROFS);
    ASSERT_TRUE(make_folder(root / "out"));
    ASSERT_TRUE(make_folder(root / "inside")); // a sibling whose name merely starts the same
    EXPECT_EQ(make_folder(root / "in" / "sub").error().code, EROFS);
    EXPECT_EQ(faults.count_all(), 1u);
}

TEST_F(FilesTest, WithoutSeamNothingIsLogged) {
    {
        FileFaults faults;
        ASSERT_TRUE(make_folder(root / "one"));
        // This counter saw only the one make_folder made while it existed.
        EXPECT_EQ(faults.count_all(), 1u);
    }
    FileFaults later;
    ASSERT_TRUE(make_folder(root / "two"));
    // The second FileFaults starts from zero and counts only the mkdir made after it was created.
    EXPECT_EQ(later.count_all(), 1u);
}

TEST_F(FilesTest, ListFolderNamesEveryKindOfEntryAndReportsWhereItFailed) {
    fs::create_directory(root / "empty");
    fs::path full = root / "full";
    put(full / "file.txt", "x");
    fs::create_directory(full / "sub");
    put(full / "sub" / "below.txt", "not listed: one level only");
    // A dangling link is still listed under its own name.
    fs::create_symlink("missing-target", full / "dangling");
    ASSERT_EQ(::mkfifo((full / "fifo").c_str(), 0600), 0);
    // .hidden is expected in the listing, so names starting with a dot are not skipped.
    put(full / ".hidden", "");

    struct Case {
        const char* name;
        fs::path folder;
        std::vector<std::string> names;
        int error; // 0: the listing succeeds
    };
    const std::vector<Case> cases = {
        {"empty folder", root / "empty", {}, 0},
        {"entries of each kind", full, {".hidden", "dangling", "fifo", "file.txt", "sub"}, 0},
        {"missing folder", root / "missing", {}, ENOENT},
        {"a file, not a folder", full / "file.txt", {}, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with Read so that the failing cases prove list_folder wrote Open into it.
        ListStage stage = ListStage::Read;
        auto names = list_folder(c.folder, &stage);
        if (c.error != 0) {
            ASSERT_FALSE(names);
            EXPECT_EQ(names.error().code, c.error);
            EXPECT_EQ(stage, ListStage::Open);
            continue;
        }
        ASSERT_TRUE(names) << names.error().text();
        std::ranges::sort(*names);
        EXPECT_EQ(*names, c.names);
    }
    // Called without the stage pointer, which therefore must be optional.
    EXPECT_FALSE(list_folder(root / "missing")); // without asking for the stage
}

} // namespace
} // namespace ulvenard::platform
