/*
 * Drives the export install steps through their public functions against real folders built by the
 * support helpers. It covers validate_export on the executable pair and the libraries a version
 * needs, list_game_files and copy_listed_files on walks, links and modes, and find_reusable_build
 * on which recorded copy qualifies. It then runs install_from_export and install_game end to end.
 * Each test makes its own BuildLocation, so folders and install.json start fresh, and
 * platform::FileFaults injects an errno into chosen file operations to reach the failure paths.
 * Expected errors are built from the header's sentence constants plus os_error_text, so a reworded
 * sentence changes in both places.
 */
#include "install/export_install.hpp"
#include "install/journal/journal.hpp"

#include "install/activate.hpp"
#include "install/managed_folder.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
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
using testing::relatives_of;
using testing::RunningGame;
using testing::tree_of;
using testing::version;
using testing::write_bytes;

// A std::string copy of SHARED_SAVE_SETTINGS so it can be joined with + in expectations; every
// installed override.cfg is expected to end with this text.
const std::string SHARED_SAVE_LINES(SHARED_SAVE_SETTINGS);

// The full refusal for an absent library, e.g. "ulvenard_eos.dll" gives "Select the complete
// Windows export. ulvenard_eos.dll is missing."
std::string missing_library(std::string_view name) {
    return std::string(EXPORT_INCOMPLETE) + std::string(name) + std::string(EXPORT_FILE_MISSING_END);
}

// The cases show three rules. Ulvenard.exe wins when both pairs exist. A prerelease such as
// 0.7.0-alpha already needs the libraries. When both libraries are missing, ulvenard_eos.dll is
// the one reported.
TEST(ValidateExport, FindsTheExecutablePairAndTheLibrariesItsVersionNeeds) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::optional<std::string> version;
        Result<std::string> expected;
    };
    const std::string pair_missing(EXECUTABLE_PAIR_MISSING);
    const std::vector<Case> cases = {
        {"both pairs: Ulvenard.exe wins",
         {"ZodeZIV.exe", "ZodeZIV.pck", "Ulvenard.exe", "Ulvenard.pck"},
         std::nullopt,
         "Ulvenard.exe"},
        {"the second pair", {"ZodeZIV.exe", "ZodeZIV.pck"}, "0.6.3", "ZodeZIV.exe"},
        {"executable without its pack", {"ZodeZIV.exe", "Ulvenard.pck"}, std::nullopt, fail(pair_missing)},
        {"pack without its executable", {"Ulvenard.pck"}, std::nullopt, fail(pair_missing)},
        {"no libraries, no version", {"Ulvenard.exe", "Ulvenard.pck"}, std::nullopt, "Ulvenard.exe"},
        {"no libraries below 0.7", {"Ulvenard.exe", "Ulvenard.pck"}, "0.6.99", "Ulvenard.exe"},
        {"no libraries from 0.7.0-alpha on",
         {"Ulvenard.exe", "Ulvenard.pck"},
         "0.7.0-alpha",
         fail(missing_library("ulvenard_eos.dll"))},
        {"no libraries in 1.0.0",
         {"Ulvenard.exe", "Ulvenard.pck"},
         "1.0.0",
         fail(missing_library("ulvenard_eos.dll"))},
        {"one library present without a version",
         {"Ulvenard.exe", "Ulvenard.pck", "EOSSDK-Win64-Shipping.dll"},
         std::nullopt,
         fail(missing_library("ulvenard_eos.dll"))},
        {"the other library missing",
         {"Ulvenard.exe", "Ulvenard.pck", "ulvenard_eos.dll"},
         "0.8.0",
         fail(missing_library("EOSSDK-Win64-Shipping.dll"))},
        {"complete",
         {"Ulvenard.exe", "Ulvenard.pck", "ulvenard_eos.dll", "EOSSDK-Win64-Shipping.dll"},
         "0.8.0",
         "Ulvenard.exe"},
    };
    BuildLocation at;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ++n names the folders export-1, export-2 and so on, so each case sees only its own
        // one-byte files.
        const fs::path folder = at.base() / ("export-" + std::to_string(++n));
        std::vector<FileSpec> files;
        for (const std::string& name : c.files)
            files.push_back({name, "x"});
        make_export(folder, files);
        std::optional<core::Version> parsed;
        if (c.version)
            parsed = version(*c.version);
        EXPECT_EQ(validate_export(folder, parsed), c.expected);
    }
}

// A data/Ulvenard.exe below the folder does not count, and neither does a folder named
// Ulvenard.exe. A symlink to a plain file elsewhere is accepted.
TEST(ValidateExport, OnlyRegularFilesDirectlyInTheFolderCount) {
    BuildLocation at;
    const fs::path folder =
        make_export(at.base() / "export", {{"Ulvenard.pck", "pack"}, {"data/Ulvenard.exe", "x"}});
    EXPECT_EQ(validate_export(folder, std::nullopt), fail(std::string(EXECUTABLE_PAIR_MISSING)));
    fs::create_directory(folder / "Ulvenard.exe");
    EXPECT_EQ(validate_export(folder, std::nullopt), fail(std::string(EXECUTABLE_PAIR_MISSING)));
    fs::remove(folder / "Ulvenard.exe");
    // Links are followed: a link to a plain file is as good as the file.
    write_bytes(at.base() / "elsewhere.exe", "game");
    fs::create_symlink(at.base() / "elsewhere.exe", folder / "Ulvenard.exe");
    EXPECT_EQ(validate_export(folder, std::nullopt), Result<std::string>("Ulvenard.exe"));
}

// Fixture whose root already holds the default complete export. Its list() passes the same path as
// root and folder and turns the out-parameter into a Result.
class ListGameFiles : public ::testing::Test {
protected:
    Result<std::vector<GameFile>> list(const fs::path& root) {
        std::vector<GameFile> files;
        // On failure the partly filled vector is dropped and only the error is passed on.
        if (auto listed = list_game_files(root, root, files); !listed)
            return std::unexpected(listed.error());
        return files;
    }

    BuildLocation m_at;
    fs::path m_root = make_export(m_at.base() / "export");
};

// The empty folders add no entries, and the two nested files appear with paths relative to the
// root.
TEST_F(ListGameFiles, RecordsEveryFileBelowTheRootDepthFirst) {
    write_bytes(m_root / "data" / "voice" / "intro.ogg", "voice");
    write_bytes(m_root / "data" / "music.ogg", "music");
    fs::create_directories(m_root / "empty" / "deeper");
    auto files = list(m_root);
    ASSERT_TRUE(files) << files.error();

    std::vector<std::string> relatives = relatives_of(*files);
    std::vector<std::string> sorted = relatives;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"EOSSDK-Win64-Shipping.dll", "Ulvenard.exe", "Ulvenard.pck",
                                        "data/music.ogg", "data/voice/intro.ogg", "ulvenard_eos.dll"}));
    // A folder's files follow one another: its walk ends before the next entry of its parent.
    auto first = std::ranges::find_if(relatives, [](const std::string& r) { return r.starts_with("data/"); });
    ASSERT_NE(first, relatives.end());
    // first + 2 stays in range because the sorted check above found exactly two data/ entries.
    EXPECT_TRUE(std::all_of(first, first + 2, [](const std::string& r) { return r.starts_with("data/"); }));

    for (const GameFile& file : *files) {
        SCOPED_TRACE(file.relative.string());
        // Each listed entry must equal what game_file computes afresh for the same relative path,
        // so the walk records the same metadata game_file does.
        EXPECT_EQ(file, game_file(m_root, file.relative).value());
    }
}

// Only plain files directly in the root whose name ends in .zip, case ignored (Old.ZIP too), are
// skipped. A folder named folder.zip is walked, a zip one level down is kept, and .zipx is no zip.
TEST_F(ListGameFiles, LeavesOutZipArchivesOnlyDirectlyInTheRoot) {
    write_bytes(m_root / "backup.zip", "zip");
    write_bytes(m_root / "Old.ZIP", "zip");
    fs::create_directory(m_root / "folder.zip");
    write_bytes(m_root / "folder.zip" / "inside.txt", "inside");
    write_bytes(m_root / "data" / "backup.zip", "zip");
    write_bytes(m_root / "notes.zipx", "zipx");
    auto files = list(m_root);
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> relatives = relatives_of(*files);
    std::ranges::sort(relatives);
    EXPECT_EQ(relatives, (std::vector<std::string>{"EOSSDK-Win64-Shipping.dll", "Ulvenard.exe",
                                                   "Ulvenard.pck", "data/backup.zip", "folder.zip/inside.txt",
                                                   "notes.zipx", "ulvenard_eos.dll"}));
}

// Each case adds one bad entry to a fresh export and expects the refusal to name its relative
// path. The folder link points back at data, so refusing it also keeps the walk from looping. The
// dangling link shows that links are refused without being followed.
TEST_F(ListGameFiles, RefusesLinksAndSpecialFilesAtAnyDepth) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string relative;
    };
    const std::vector<Case> cases = {
        {"file link", [](const fs::path& r) { fs::create_symlink(r / "Ulvenard.pck", r / "copy.pck"); },
         "copy.pck"},
        {"folder link deep down",
         [](const fs::path& r) {
             fs::create_directories(r / "data" / "more");
             fs::create_directory_symlink(r / "data", r / "data" / "more" / "loop");
         },
         "data/more/loop"},
        {"dangling link", [](const fs::path& r) { fs::create_symlink(r / "gone", r / "gone.link"); },
         "gone.link"},
        {"zip link at the top",
         [](const fs::path& r) { fs::create_symlink(r / "Ulvenard.pck", r / "a.zip"); }, "a.zip"},
        {"FIFO", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0); }, "pipe"},
        // A zip at the top is skipped only as a plain file: a pipe of that name is still refused.
        {"FIFO named as a zip at the top",
         [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "saves.zip").c_str(), 0600), 0); }, "saves.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is named from the relative path's first four characters, which differ in
        // every case ("copy", "data", "gone", "a.zi", "pipe", "save"), so no case inherits
        // another's bad entry.
        const fs::path root = make_export(m_at.base() / ("export-" + c.relative.substr(0, 4)));
        c.make(root);
        EXPECT_EQ(list(root), fail(std::string(EXPORT_LINK_FOUND) + c.relative + "."));
    }
}

// A missing root fails with EXPORT_LIST_FAILED plus the system's text. The second part makes the
// first read below data fail, showing the walk reads each listed file and reports it as "Could not
// read <relative>. <text>".
TEST_F(ListGameFiles, ListingFailuresCarryTheirSentence) {
    std::vector<GameFile> files;
    Result<void> missing = list_game_files(m_root / "gone", m_root / "gone", files);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string(EXPORT_LIST_FAILED) + "No such file or directory");

    write_bytes(m_root / "data" / "music.ogg", "music");
    platform::FileFaults faults;
    // As used here, the first Read below m_root / "data" fails with EIO, and operations elsewhere
    // are untouched.
    faults.fail(platform::FileOp::Read, 1, EIO);
    faults.limit_to(m_root / "data");
    Result<void> unreadable = list_game_files(m_root, m_root, files);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Could not read data/music.ogg. " + platform::os_error_text(EIO));
}

// Only listed files are copied, so unlisted.txt stays behind, while data and data/voice are
// created on the way. tree_of shows folders as "/".
TEST(CopyListedFiles, CopiesTheListedFilesWithTheirFoldersAndModes) {
    BuildLocation at;
    const fs::path source = make_export(at.base() / "export");
    write_bytes(source / "data" / "voice" / "intro.ogg", "voice");
    write_bytes(source / "unlisted.txt", "unlisted");
    Installed entry;
    entry.source = source;
    entry.build = at.managed() / "build-copy";
    fs::create_directory(entry.build);
    for (const char* relative : {"Ulvenard.exe", "Ulvenard.pck", "data/voice/intro.ogg"})
        entry.files.push_back(game_file(source, relative).value());

    ASSERT_EQ(copy_listed_files(entry), Result<void>());
    EXPECT_EQ(tree_of(entry.build), (std::map<std::string, std::string>{{"Ulvenard.exe", "game"},
                                                                        {"Ulvenard.pck", "pack"},
                                                                        {"data", "/"},
                                                                        {"data/voice", "/"},
                                                                        {"data/voice/intro.ogg", "voice"}}));
    // X_OK shows the executable permission bit came along from the source file.
    EXPECT_EQ(::access((entry.build / "Ulvenard.exe").c_str(), X_OK), 0);

    // Nothing already in the staging folder is written through: the copy makes every file new.
    Result<void> again = copy_listed_files(entry);
    ASSERT_FALSE(again);
    // The first listed file is the one reported, with EEXIST, because its destination already
    // exists from the first copy.
    EXPECT_EQ(again.error(), "Could not copy Ulvenard.exe. " + platform::os_error_text(EEXIST));
}

// The pack was listed as a plain file and then replaced by a FIFO of the same name. The copy
// checks the source's kind again when it copies and refuses with "Not a regular file".
TEST(CopyListedFiles, RefusesASourceThatIsNoLongerAPlainFile) {
    BuildLocation at;
    const fs::path source = make_export(at.base() / "export");
    Installed entry;
    entry.source = source;
    entry.build = at.managed() / "build-copy";
    fs::create_directory(entry.build);
    entry.files.push_back(game_file(source, "Ulvenard.pck").value());
    fs::remove(source / "Ulvenard.pck");
    ASSERT_EQ(::mkfifo((source / "Ulvenard.pck").c_str(), 0600), 0);
    Result<void> copied = copy_listed_files(entry);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Could not copy Ulvenard.pck. Not a regular file");
}

// Two builds of the same export and version are activated older then newer, so the newer is the
// most recently activated and wins while intact.
TEST(FindReusableBuild, TakesTheLatestIntactCopyOfTheSameExportVersionAndLocation) {
    BuildLocation at;
    const fs::path source = at.base() / "exports" / "1.0.0";
    const Installed older = at.make_build("1.0.0", version("1.0.0"), source);
    const Installed newer = at.make_build("1.0.0 (2)", version("1.0.0"), source);
    Library library = activated({older, newer});

    auto found = find_reusable_build(library, at.location(), source, version("1.0.0"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->build, newer.build);

    // A damaged copy is passed over for the next older one.
    write_bytes(newer.build / "Ulvenard.pck", "PACK");
    found = find_reusable_build(library, at.location(), source, version("1.0.0"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->build, older.build);

    struct Case {
        std::string name;
        std::function<void(Installed&)> change;
        fs::path location;
        std::optional<core::Version> wanted;
    };
    const std::vector<Case> cases = {
        {"a catalog download", [](Installed& e) { e.download_id = std::string(64, 'a'); }, at.location(),
         version("1.0.0")},
        {"another location", [](Installed&) {}, at.base() / "Other", version("1.0.0")},
        {"another export", [&](Installed& e) { e.source = at.base() / "exports" / "other"; }, at.location(),
         version("1.0.0")},
        {"build metadata differs", [](Installed&) {}, at.location(), version("1.0.0+win")},
        {"a version against none", [](Installed&) {}, at.location(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the older, still intact copy, so a refusal comes from that one
        // change alone. Build metadata "+win" counts as a different version, and a version never
        // matches its absence.
        Installed entry = older;
        c.change(entry);
        EXPECT_EQ(find_reusable_build(activated({entry}), c.location, source, c.wanted), std::nullopt);
    }

    // No version on either side counts as the same version.
    const Installed unversioned = at.make_build("Local build", std::nullopt, at.base() / "exports" / "build");
    // The source is passed as recorded, so only the absent versions on both sides decide the
    // match.
    found = find_reusable_build(activated({unversioned}), at.location(), unversioned.source, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->build, unversioned.build);
}

// Fixture whose install() passes no butler, so no patch is possible and Reuse::Yes can only
// activate a cached copy or copy afresh. library() reads install.json back and requires it to
// parse.
class InstallFromExport : public ::testing::Test {
protected:
    Result<ExportInstall> install(const fs::path& source, std::optional<core::Version> wanted = std::nullopt,
                                  Reuse reuse = Reuse::No) {
        return install_from_export(source, m_at.location(), m_at.record(), wanted, std::nullopt, reuse);
    }
    Library library() const { return read_library(m_at.record()).value(); }

    BuildLocation m_at;
};

TEST_F(InstallFromExport, CopiesTheExportIntoANewBuildAndMakesItCurrent) {
    const fs::path source = make_export(m_at.base() / "exports" / "0.9.0");
    write_bytes(source / "data" / "intro.ogv", "video");
    write_bytes(source / "backup.zip", "zip");
    fs::create_directory(source / "empty");
    // Only these five files are summed: backup.zip in the root is left out, the empty folder adds
    // nothing, and override.cfg is written by the install rather than copied from the export.
    std::uint64_t export_bytes = 0;
    for (const char* relative :
         {"Ulvenard.exe", "Ulvenard.pck", "ulvenard_eos.dll", "EOSSDK-Win64-Shipping.dll", "data/intro.ogv"})
        export_bytes += fs::file_size(source / relative);

    auto installed = install(source);
    ASSERT_TRUE(installed) << installed.error();
    const Installed& entry = installed->entry;
    // The last field of the outcome is the summed byte count of the copied export files.
    EXPECT_EQ(installed->outcome, (InstallOutcome{InstallMethod::Full, 0, export_bytes}));

    // No version is recorded, but the folder is named after the one the export's name gives.
    EXPECT_EQ(entry.build, m_at.managed() / "0.9.0");
    EXPECT_EQ(entry.source, source);
    EXPECT_EQ(entry.parent, m_at.location());
    EXPECT_EQ(entry.version, std::nullopt);
    EXPECT_EQ(entry.archive, std::nullopt);
    EXPECT_EQ(entry.download_id, std::nullopt);
    EXPECT_FALSE(entry.rolling);
    EXPECT_EQ(entry.executable, "Ulvenard.exe");
    ASSERT_FALSE(entry.files.empty());
    // override.cfg is recorded after the export's own files, so it is the last entry.
    EXPECT_EQ(entry.files.back().relative, "override.cfg");
    // The hash check passing shows every recorded entry, override.cfg included, matches what is on
    // disk.
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());

    EXPECT_EQ(tree_of(entry.build),
              (std::map<std::string, std::string>{{"Ulvenard.exe", "game"},
                                                  {"Ulvenard.pck", "pack"},
                                                  {"ulvenard_eos.dll", "eos"},
                                                  {"EOSSDK-Win64-Shipping.dll", "sdk"},
                                                  {"data", "/"},
                                                  {"data/intro.ogv", "video"},
                                                  {"override.cfg", SHARED_SAVE_LINES}}));
    EXPECT_EQ(::access((entry.build / "Ulvenard.exe").c_str(), X_OK), 0);

    const Library saved = library();
    EXPECT_EQ(saved.current, entry);
    EXPECT_EQ(saved.versions, std::vector<Installed>{entry});
    EXPECT_EQ(saved.preferred_parent, m_at.location());
    // The managed folder holds only the marker and the new build, so no staging folder is left
    // behind.
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "0.9.0"}));
}

TEST_F(InstallFromExport, ABuildNestedThousandsDeepIsInstalledCheckedRepairedAndUninstalled) {
    // 2,000 folders of 12 characters, read-only ones among them: 26,000 characters of path, past what one
    // system call takes, with files in the middle and at the bottom of the chain.
    const fs::path source = make_export(m_at.base() / "exports" / "deep");
    const std::string name(12, 'f');
    // Everything is made with the *at calls on descriptors, one level at a time, because the full
    // path is too long for one path-based call.
    int at = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string relative;
    std::vector<std::string> deep_files;
    std::vector<int> read_only;
    for (int depth = 1; depth <= 2000 && at >= 0; ++depth) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // At depths 1000 and 2000 a file is written and a duplicate of the folder's descriptor
        // kept. The folder is made read-only only after the loop, because a 0555 folder would
        // refuse the mkdirat of the next level.
        if (depth % 1000 == 0) {
            int fd = ::openat(next, "level.dat", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "deep", 4), 4);
            ::close(fd);
            // relative still lacks this level's name here, so relative + name is the path of the
            // current folder.
            deep_files.push_back(relative + name + "/level.dat");
            read_only.push_back(::dup(next));
        }
        ::close(at);
        at = next;
        relative += name + "/";
    }
    ASSERT_GE(at, 0);
    ::close(at);
    for (int fd : read_only) {
        ASSERT_EQ(::fchmod(fd, 0555), 0);
        ::close(fd);
    }

    // Install, both checks, repair and uninstall must all cope with the long path. Repair gets a
    // butler path that does not exist.
    auto installed = install(source, std::nullopt, Reuse::No);
    ASSERT_TRUE(installed) << installed.error();
    const Installed entry = installed->entry;
    for (const std::string& file : deep_files) {
        EXPECT_TRUE(std::ranges::any_of(entry.files, [&](const GameFile& f) { return f.relative == file; }))
            << file.size();
    }
    EXPECT_EQ(verify_installation(entry, WithHashes::No), Result<void>());
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());

    const RepairSources sources{"/nonexistent/butler", Downloader(), {}, {}};
    ASSERT_EQ(repair_installation(m_at.record(), entry.build, sources), Result<void>());
    EXPECT_EQ(verify_installation(library().current.value(), WithHashes::Yes), Result<void>());
    ASSERT_EQ(uninstall_installation(m_at.record(), entry.build), Result<void>());
    // Uninstall also removed the read-only deep folders, leaving only the marker, and remove_tree
    // has to do the same for the source.
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher"}));
    EXPECT_TRUE(platform::remove_tree(source));
}

// Even a read-only override.cfg gets the shared lines appended after its own text. It is listed
// once, not both as a copied file and as the one the install writes.
TEST_F(InstallFromExport, AnExportsOwnOverrideFileKeepsItsTextBeforeTheSharedSaveLines) {
    struct Case {
        std::string name;
        mode_t mode;
        // The copy's mode: the export's, with the owner's write bit so that the lines can be appended.
        mode_t copied;
    };
    const std::vector<Case> cases = {
        {"writable", 0644, 0644},
        {"read-only", 0444, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = make_export(m_at.base() / "exports" / c.name);
        write_bytes(source / "override.cfg", "[display]\nwindow/size=1");
        ::chmod((source / "override.cfg").c_str(), c.mode);
        auto installed = install(source);
        ASSERT_TRUE(installed) << installed.error();
        const fs::path copy = installed->entry.build / "override.cfg";
        EXPECT_EQ(read_bytes(copy), "[display]\nwindow/size=1" + SHARED_SAVE_LINES);
        EXPECT_EQ(std::ranges::count(relatives_of(installed->entry.files), "override.cfg"), 1);
        struct stat status;
        ASSERT_EQ(::stat(copy.c_str(), &status), 0);
        // Only the permission bits (07777) are compared, not the file type.
        EXPECT_EQ(status.st_mode & 07777, c.copied);
    }
}

// With a version the archive is the export's parent folder (base/archive), and the build folder is
// named after the version.
TEST_F(InstallFromExport, WithAVersionRecordsItAndTheArchiveFolder) {
    const fs::path source = make_export(m_at.base() / "archive" / "0.8.0-alpha");
    auto installed = install(source, version("0.8.0-alpha"));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->entry.version, version("0.8.0-alpha"));
    EXPECT_EQ(installed->entry.archive, m_at.base() / "archive");
    EXPECT_EQ(installed->entry.build, m_at.managed() / "0.8.0-alpha");
}

// With Reuse::No the second install of one export gets the numbered folder "0.9.0 (2)". With
// Reuse::Yes the newest intact copy is activated, no folder is added, and the byte count is that
// copy's recorded file sizes.
TEST_F(InstallFromExport, TheSameExportTwiceMakesTwoBuildsUnlessReuseIsAllowed) {
    const fs::path source = make_export(m_at.base() / "exports" / "0.9.0");
    ASSERT_TRUE(install(source));
    auto second = install(source);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->entry.build, m_at.managed() / "0.9.0 (2)");
    EXPECT_EQ(library().versions.size(), 2u);

    // An intact copy of the same export, version and location is activated as it is.
    auto record_before = read_bytes(m_at.record());
    Library before = library();
    auto cached = install(source, std::nullopt, Reuse::Yes);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->outcome.method, InstallMethod::Cached);
    EXPECT_EQ(cached->entry.build, m_at.managed() / "0.9.0 (2)");
    std::uint64_t reused_bytes = 0;
    for (const GameFile& file : before.versions.back().files)
        reused_bytes += file.bytes;
    EXPECT_EQ(cached->outcome, (InstallOutcome{InstallMethod::Cached, 0, reused_bytes}));
    EXPECT_EQ(names_in(m_at.managed()),
              (std::vector<std::string>{".ulvenard-launcher", "0.9.0", "0.9.0 (2)"}));
    EXPECT_EQ(library().current->build, m_at.managed() / "0.9.0 (2)");
}

// Reusing an earlier copy after another build became current makes it current again and moves it
// to the end of versions. The list keeps two entries, with the most recently activated last.
TEST_F(InstallFromExport, ReuseActivatesTheOlderCopyAndMovesItToTheEnd) {
    const fs::path source = make_export(m_at.base() / "exports" / "0.9.0");
    const fs::path other = make_export(m_at.base() / "exports" / "1.0.0");
    auto first = install(source);
    ASSERT_TRUE(first);
    ASSERT_TRUE(install(other));
    auto cached = install(source, std::nullopt, Reuse::Yes);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->outcome.method, InstallMethod::Cached);
    const Library saved = library();
    EXPECT_EQ(saved.current, first->entry);
    ASSERT_EQ(saved.versions.size(), 2u);
    EXPECT_EQ(saved.versions.back(), first->entry);
}

// Export and location may not contain one another. A location equal to or below the export is
// refused, and so is an export that is a build inside the location's managed folder.
TEST_F(InstallFromExport, RefusesALocationAndAnExportInsideOneAnother) {
    const fs::path source = make_export(m_at.base() / "exports" / "0.9.0");
    struct Case {
        std::string name;
        fs::path source;
        fs::path location;
    };
    auto installed = install(source);
    ASSERT_TRUE(installed);
    const std::vector<Case> cases = {
        {"the export itself", source, source},
        {"a folder inside the export", source, source / "inside" / "deeper"},
        {"an installed build as the export", installed->entry.build, m_at.location()},
    };
    const std::string record = read_bytes(m_at.record());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused =
            install_from_export(c.source, c.location, m_at.record(), std::nullopt, std::nullopt, Reuse::No);
        EXPECT_EQ(refused, fail(std::string(LOCATION_INSIDE_EXPORT)));
    }
    // The refusals leave install.json byte for byte as it was, and no Ulvenard managed folder is
    // made inside the export.
    EXPECT_EQ(read_bytes(m_at.record()), record);
    EXPECT_FALSE(fs::exists(source / "Ulvenard"));
}

// Faults land once copying and saving are under way: the second write below the managed folder, or
// the first rename in the record's folder. The journal file is left out of fault counting, so only
// the record's own save fails.
TEST_F(InstallFromExport, FailuresKeepTheRecordAndLeaveNoStagingFolder) {
    const fs::path source = make_export(m_at.base() / "exports" / "0.9.0");
    write_bytes(source / "data" / "music.ogg", std::string(4096, 'm'));
    ASSERT_TRUE(install(source));
    const std::string record = read_bytes(m_at.record());

    struct Case {
        std::string name;
        platform::FileOp op;
        std::size_t nth;
        fs::path under;
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        {"a copy that cannot be written", platform::FileOp::Write, 2, m_at.managed(), "Could not copy "},
        {"the save at the end", platform::FileOp::Rename, 1, m_at.record().parent_path(),
         std::string(ACTIVATE_FAILED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileFaults faults;
        faults.fail(c.op, c.nth, EIO);
        faults.limit_to(c.under);
        faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
        auto failed = install(source);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with(c.expected_start)) << failed.error();
        EXPECT_TRUE(failed.error().ends_with(platform::os_error_text(EIO))) << failed.error();
        // Each failure leaves install.json byte-identical and removes the half-made build, so only
        // the first build remains.
        EXPECT_EQ(read_bytes(m_at.record()), record);
        EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "0.9.0"}));
    }
}

// Export validation, the walk for links and the creation of the location all fail before anything
// is written. The record file does not exist afterwards. A location below a regular file fails
// with ENOTDIR.
TEST_F(InstallFromExport, ErrorsOfTheExportAndTheLocationComeBeforeAnythingIsWritten) {
    const fs::path incomplete = make_export(m_at.base() / "exports" / "1.0.0", {{"Ulvenard.exe", "game"}});
    const fs::path linked = make_export(m_at.base() / "exports" / "linked");
    fs::create_directories(linked / "data");
    fs::create_directory_symlink(m_at.base(), linked / "data" / "junction");
    write_bytes(m_at.base() / "a-file", "file");
    struct Case {
        std::string name;
        fs::path source;
        fs::path location;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no export folder", m_at.base() / "gone", m_at.location(),
         std::string(EXPORT_OPEN_FAILED) + "No such file or directory"},
        {"an incomplete export", incomplete, m_at.location(), std::string(EXECUTABLE_PAIR_MISSING)},
        {"a link inside the export", linked, m_at.location(),
         std::string(EXPORT_LINK_FOUND) + "data/junction."},
        {"a location that cannot be made", make_export(m_at.base() / "exports" / "fine"),
         m_at.base() / "a-file" / "x",
         "Could not create the install location. " + platform::os_error_text(ENOTDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            install_from_export(c.source, c.location, m_at.record(), std::nullopt, std::nullopt, Reuse::No),
            fail(c.expected));
        EXPECT_FALSE(fs::exists(m_at.record()));
        EXPECT_EQ(names_in(m_at.managed()), std::vector<std::string>{".ulvenard-launcher"});
    }
}

// A location that does not exist yet is created together with its Ulvenard managed folder and the
// marker file holding MARKER_CONTENT.
TEST_F(InstallFromExport, CreatesANewLocationWithItsMarkedFolder) {
    const fs::path source = make_export(m_at.base() / "exports" / "0.9.0");
    const fs::path location = m_at.base() / "New" / "Games";
    auto installed =
        install_from_export(source, location, m_at.record(), std::nullopt, std::nullopt, Reuse::No);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_bytes(location / "Ulvenard" / ".ulvenard-launcher"), MARKER_CONTENT);
    EXPECT_EQ(installed->entry.parent, location);
    EXPECT_EQ(installed->entry.build, location / "Ulvenard" / "0.9.0");
}

// run() counts every call to the record_path function, so a test can tell whether install_game
// asked for the record.
class InstallGame : public ::testing::Test {
protected:
    Result<void> run(const fs::path& source, const fs::path& parent) {
        return install_game(
            m_game,
            [this]() -> Result<fs::path> {
                ++m_record_asked;
                return m_at.record();
            },
            source, parent);
    }

    BuildLocation m_at;
    Game m_game;
    int m_record_asked = 0;
};

// install_game never reuses a copy: the same export twice makes "Local build" and "Local build
// (2)", and two entries are recorded.
TEST_F(InstallGame, CopiesEveryTimeAndRepliesNothing) {
    const fs::path source = make_export(m_at.base() / "exports" / "build");
    ASSERT_EQ(run(source, m_at.location()), Result<void>());
    ASSERT_EQ(run(source, m_at.location()), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()),
              (std::vector<std::string>{".ulvenard-launcher", "Local build", "Local build (2)"}));
    EXPECT_EQ(read_library(m_at.record())->versions.size(), 2u);
    // Taking the lock with LockMode::Try succeeds afterwards, so both installs released it.
    EXPECT_TRUE(m_game.take_operation(LockMode::Try));
}

// RunningGame marks m_game as running. The refusal comes before the record function is called and
// before any build is made.
TEST_F(InstallGame, RefusesWhileTheGameRunsBeforeTheRecordIsAsked) {
    const fs::path source = make_export(m_at.base() / "exports" / "build");
    RunningGame running(m_game);
    EXPECT_EQ(run(source, m_at.location()), fail(std::string(CLOSE_BEFORE_INSTALLING)));
    EXPECT_EQ(m_record_asked, 0);
    EXPECT_EQ(names_in(m_at.managed()), std::vector<std::string>{".ulvenard-launcher"});
}

// The operation lock is held here while the install runs on another thread. Releasing it lets the
// install finish, and the install then asks for the record exactly once.
TEST_F(InstallGame, WaitsForTheRunningOperation) {
    const fs::path source = make_export(m_at.base() / "exports" / "build");
    Result<Game::Operation> held = m_game.take_operation(LockMode::Try);
    ASSERT_TRUE(held);
    std::latch started(1);
    // result starts as a failure, so an installer thread that never assigned it would show.
    Result<void> result = fail("not run");
    std::thread installer([&] {
        started.count_down();
        result = run(source, m_at.location());
    });
    started.wait();
    // The install cannot have got past the lock while it is held here.
    EXPECT_EQ(m_record_asked, 0);
    { Game::Operation release = std::move(*held); }
    installer.join();
    EXPECT_EQ(result, Result<void>());
    EXPECT_EQ(m_record_asked, 1);
}

} // namespace
} // namespace ulvenard::install
