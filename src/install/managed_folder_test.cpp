/*
 * Tests for the managed install folder: creating an install location in canonical form, adopting
 * or refusing an existing Ulvenard folder, reading the marker, naming build folders and choosing a
 * free one, and staging folders that vanish unless renamed into place. The fixture gives each test
 * a fresh temporary root and derives the location, managed folder, marker and record paths from
 * it. Cases that need their own folder get a numbered subfolder of that root, so no case sees
 * another's leftovers. platform::FileFaults makes chosen file operations fail, or records them, to
 * check each step's error text and that a refusal writes nothing.
 */
#include "install/managed_folder.hpp"

#include "platform/files.hpp"
#include "platform/folders.hpp"

#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

// Members are initialised in declaration order, so m_root must stay first: every later path is
// built from its canonical path.
class ManagedFolder : public ::testing::Test {
protected:
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "managed-test-").value();
    // The canonical form, as create_install_location gives it to every later step.
    fs::path m_location = fs::canonical(m_root.path());
    fs::path m_managed = managed_folder_of(m_location);
    fs::path m_marker = m_managed / MARKER_FILE_NAME;
    fs::path m_record = m_location / "data" / "install.json";

    // `setup` readies the managed folder of a fresh location; `error` is the refusal expected of its
    // adoption, empty where it is adopted and the marker is then in place.
    struct AdoptionCase {
        std::string name;
        std::function<void(const fs::path& managed)> setup;
        std::string error;
    };
    // For each case, a new "case-N" location is made and set up. Whatever sits at the marker's
    // place is then noted, with its bytes if it is a regular file. An adoption must end with the
    // exact marker, and a refusal must carry the exact error and leave that place as it was.
    void expect_adoptions(const std::vector<AdoptionCase>& cases) {
        for (const AdoptionCase& c : cases) {
            SCOPED_TRACE(c.name);
            fs::path location = m_location / ("case-" + std::to_string(m_cases++));
            fs::create_directory(location);
            fs::path managed = managed_folder_of(location);
            c.setup(managed);
            std::error_code ignored;
            // symlink_status does not follow a link, so a dangling link is seen as a link. The
            // error_code overload gives not_found for a missing marker instead of throwing.
            auto before = fs::symlink_status(managed / MARKER_FILE_NAME, ignored).type();
            std::string marker_before =
                before == fs::file_type::regular ? read_bytes(managed / MARKER_FILE_NAME) : "";

            auto ensured = ensure_managed_folder(managed);
            if (c.error.empty()) {
                ASSERT_TRUE(ensured) << ensured.error();
                EXPECT_EQ(read_bytes(managed / MARKER_FILE_NAME), MARKER_CONTENT);
            } else {
                ASSERT_FALSE(ensured);
                EXPECT_EQ(ensured.error(), c.error);
                // A refusal writes nothing: whatever stood at the marker's place is as it was.
                EXPECT_EQ(fs::symlink_status(managed / MARKER_FILE_NAME, ignored).type(), before);
                if (before == fs::file_type::regular) {
                    EXPECT_EQ(read_bytes(managed / MARKER_FILE_NAME), marker_before);
                }
            }
        }
    }
    // Counts across calls, so a second expect_adoptions in one test still gets unused folders.
    int m_cases = 0;
};

TEST_F(ManagedFolder, NewLocationIsCreatedAndMadeCanonical) {
    // Two missing levels, so every missing folder above the location must be created too.
    fs::path wanted = m_location / "Games" / "Deep";
    auto location = create_install_location(wanted);
    ASSERT_TRUE(location) << location.error();
    // Equal only because m_location is already canonical; a location under a linked temp folder
    // would come back as another string.
    EXPECT_EQ(*location, wanted);
    EXPECT_TRUE(fs::is_directory(wanted));

    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(*location)));
    EXPECT_EQ(read_bytes(*location / "Ulvenard" / ".ulvenard-launcher"), "ulvenard-launcher/v1\n");
    EXPECT_EQ(MARKER_CONTENT.size(), 21u);

    // A location given through a link and with extra separators comes back in its one canonical form.
    fs::create_directory_symlink(m_location / "Games", m_location / "link");
    // The doubled and trailing separators collapse, and "link" resolves to "Games", giving wanted
    // itself.
    auto through_link = create_install_location(m_location / "link//Deep/");
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_EQ(*through_link, wanted);
}

TEST_F(ManagedFolder, LocationThatCannotBeCreatedIsReported) {
    // A file where the location should be gives EEXIST, and a file above it gives ENOTDIR. Both
    // are reported after the same fixed sentence.
    write_bytes(m_location / "file", "x");
    auto over_file = create_install_location(m_location / "file");
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error(), "Could not create the install location. " + platform::os_error_text(EEXIST));

    auto below_file = create_install_location(m_location / "file" / "sub");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error(),
              "Could not create the install location. " + platform::os_error_text(ENOTDIR));
}

// Missing, empty, or validly marked folders are adopted. A marker that is not exactly right,
// anything but a regular file in the marker's place, or any other entry (even a hidden one) makes
// the folder foreign. A managed path that is not a real folder is refused as not regular.
TEST_F(ManagedFolder, AdoptsOnlyFoldersThatAreItsOwn) {
    const std::string not_regular(NOT_A_REGULAR_MANAGED_FOLDER);
    const std::string foreign(FOREIGN_MANAGED_FOLDER);
    auto make = [](const fs::path& managed) { fs::create_directory(managed); };
    // The content is copied into the closure as a std::string, so the setup does not hold a view
    // into a temporary.
    auto with_marker = [make](std::string_view content) {
        return [make, content = std::string(content)](const fs::path& managed) {
            make(managed);
            write_bytes(managed / MARKER_FILE_NAME, content);
        };
    };
    expect_adoptions({
        {"missing folder is created", [](const fs::path&) {}, ""},
        {"empty folder", make, ""},
        {"folder with a valid marker", with_marker(MARKER_CONTENT), ""},
        {"valid marker beside builds",
         [with_marker](const fs::path& m) {
             with_marker(MARKER_CONTENT)(m);
             fs::create_directory(m / "1.0.0");
         },
         ""},
        {"marker ending in CR LF", with_marker("ulvenard-launcher/v1\r\n"), foreign},
        {"marker of another format version", with_marker("ulvenard-launcher/v2\n"), foreign},
        {"marker without its line feed", with_marker("ulvenard-launcher/v1"), foreign},
        {"marker with more after it", with_marker("ulvenard-launcher/v1\nmore"), foreign},
        {"empty marker", with_marker(""), foreign},
        {"folder in place of the marker",
         [make](const fs::path& m) {
             make(m);
             fs::create_directory(m / MARKER_FILE_NAME);
         },
         foreign},
        {"FIFO in place of the marker",
         [make](const fs::path& m) {
             make(m);
             // A FIFO would block a plain open for reading, so this case also shows the marker
             // read never waits on one.
             ASSERT_EQ(::mkfifo((m / MARKER_FILE_NAME).c_str(), 0600), 0);
         },
         foreign},
        {"dangling link in place of the marker",
         [make](const fs::path& m) {
             make(m);
             fs::create_symlink(m / "nowhere", m / MARKER_FILE_NAME);
         },
         foreign},
        {"folder with someone else's files",
         [make](const fs::path& m) {
             make(m);
             write_bytes(m / "save.dat", "x");
         },
         foreign},
        {"folder with only a hidden subfolder",
         [make](const fs::path& m) {
             make(m);
             fs::create_directory(m / ".cache");
         },
         foreign},
        {"plain file", [](const fs::path& m) { write_bytes(m, "x"); }, not_regular},
        {"link to a folder",
         [](const fs::path& m) {
             // A link is refused even when its target is a real folder.
             fs::create_directory(m.parent_path() / "elsewhere");
             fs::create_directory_symlink(m.parent_path() / "elsewhere", m);
         },
         not_regular},
        {"dangling link",
         [](const fs::path& m) { fs::create_directory_symlink(m.parent_path() / "gone", m); }, not_regular},
    });
}

TEST_F(ManagedFolder, AsRootAFolderOfAnotherUserIsNotAdopted) {
    // Only root can hand a folder to another user with chown.
    ULVENARD_SKIP_UNLESS_ROOT();
    expect_adoptions({
        {"folder of another user",
         [](const fs::path& m) {
             fs::create_directory(m);
             // Any uid other than root's makes the folder someone else's.
             ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0);
         },
         std::string(NOT_A_REGULAR_MANAGED_FOLDER)},
    });
}

TEST_F(ManagedFolder, NewFolderIsPlainAndMarkerIsNeverRewritten) {
    // Pins the umask, so the 0755 check does not depend on the runner: with a umask of 077 a
    // folder made as 0755 would be 0700. The old umask is restored straight after.
    mode_t previous = ::umask(022);
    ASSERT_TRUE(ensure_managed_folder(m_managed));
    ::umask(previous);
    struct stat st;
    ASSERT_EQ(::lstat(m_managed.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The marker is the only entry: the probe of the drive is gone again.
    EXPECT_EQ(names_in(m_managed), std::vector<std::string>{".ulvenard-launcher"});

    // Adopting again opens nothing for writing.
    platform::FileFaults faults;
    // Records only calls on paths in the managed folder, so this second adoption must neither
    // write nor create a folder there.
    faults.limit_to(m_managed);
    ASSERT_TRUE(ensure_managed_folder(m_managed));
    for (const auto& call : faults.calls())
        EXPECT_NE(call.op, platform::FileOp::Write) << call.path;
    EXPECT_EQ(faults.count(platform::FileOp::Mkdir), 0u);
}

// A launcher killed between making its probe of the drive and removing it leaves the probe behind; the next
// check takes it away once its maker is gone, and leaves a probe of a process still running alone.
TEST_F(ManagedFolder, AProbeLeftByAKilledLauncherGoesAtTheNextCheck) {
    ASSERT_TRUE(ensure_managed_folder(m_managed));
    // The child exits at once and is reaped, giving a pid whose process is known to be gone.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // A probe's name is the prefix, its maker's pid, a dash and six letters or digits. getppid()
    // names the test's parent, a process still running.
    const std::string left = ".ulvenard-probe-" + std::to_string(gone) + "-a1B2c3";
    const std::string running = ".ulvenard-probe-" + std::to_string(::getppid()) + "-d4E5f6";
    // Names that only look like a probe's are not the probe's to remove.
    const std::string not_a_probe = ".ulvenard-probe-" + std::to_string(gone) + "x-a1B2c3";
    for (const std::string& name : {left, running, not_a_probe})
        std::ofstream(m_managed / name) << "";
    ASSERT_TRUE(ensure_managed_folder(m_managed));
    std::vector<std::string> kept = {".ulvenard-launcher", not_a_probe, running};
    // Sorted, because names_in is compared with it as a whole vector.
    std::ranges::sort(kept);
    EXPECT_EQ(names_in(m_managed), kept);
}

TEST_F(ManagedFolder, FolderReachedThroughALinkIsRefused) {
    fs::create_directory(m_location / "real");
    fs::create_directory_symlink(m_location / "real", m_location / "alias");
    // The folder is made and marked through its real path first, so the refusal below can only
    // come from the link in the path.
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(m_location / "real")));
    // The same folder, marked and valid, but named through the link above it.
    auto ensured = ensure_managed_folder(managed_folder_of(m_location / "alias"));
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), NOT_A_REGULAR_MANAGED_FOLDER);
}

TEST_F(ManagedFolder, FailuresNameTheirStep) {
    write_bytes(m_location / "file", "x");
    // A file as the location fails the first check with ENOTDIR, before any folder is made.
    auto check = ensure_managed_folder(managed_folder_of(m_location / "file"));
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "Could not check the install location. " + platform::os_error_text(ENOTDIR));

    {
        platform::FileFaults faults;
        // The Mkdir of the managed folder fails with EROFS, and nothing is left on disk.
        faults.fail(platform::FileOp::Mkdir, 1, EROFS);
        auto create = ensure_managed_folder(m_managed);
        ASSERT_FALSE(create);
        EXPECT_EQ(create.error(), "Could not create the Ulvenard folder. " + platform::os_error_text(EROFS));
    }
    EXPECT_FALSE(fs::exists(m_managed));
}

// Each of the marker's open, write and close steps is failed in turn. After the first round the
// folder already exists and is empty, so the later rounds fail while adopting that empty folder.
TEST_F(ManagedFolder, MarkerThatCouldNotBeWrittenIsRemovedAgain) {
    using platform::FileOp;
    struct Case {
        FileOp op;
        int error;
    };
    const Case cases[] = {{FileOp::Open, EACCES}, {FileOp::Write, ENOSPC}, {FileOp::Close, EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::file_op_name(c.op));
        {
            platform::FileFaults faults;
            // Keeps the fault on files in the managed folder, so the fixture's other file calls
            // run normally.
            faults.limit_to(m_managed);
            faults.fail(c.op, 1, c.error);
            auto marked = ensure_managed_folder(m_managed);
            ASSERT_FALSE(marked);
            EXPECT_EQ(marked.error(),
                      "Could not mark the Ulvenard install folder. " + platform::os_error_text(c.error));
        }
        // Nothing half-written stays behind to refuse the folder for ever: the next try adopts it.
        EXPECT_TRUE(fs::is_directory(m_managed));
        // No partial marker stays behind, so the empty folder remains adoptable. The final ensure
        // below proves it.
        EXPECT_TRUE(names_in(m_managed).empty());
    }
    ASSERT_TRUE(ensure_managed_folder(m_managed));
    EXPECT_EQ(read_bytes(m_marker), MARKER_CONTENT);
}

TEST(HasInstallMarker, OnlyTheExactBytes) {
    using platform::OsResult;
    EXPECT_TRUE(has_install_marker(OsResult<std::string>("ulvenard-launcher/v1\n")));
    // A CR LF ending, a leading byte-order mark and a trailing NUL each differ from the 21 exact
    // bytes, so each is rejected. A failed read is rejected too.
    EXPECT_FALSE(has_install_marker(OsResult<std::string>("ulvenard-launcher/v1\r\n")));
    EXPECT_FALSE(has_install_marker(OsResult<std::string>("\xef\xbb\xbfulvenard-launcher/v1\n")));
    // The length argument keeps the embedded NUL; a plain literal would end at it and compare
    // equal.
    EXPECT_FALSE(has_install_marker(OsResult<std::string>(std::string("ulvenard-launcher/v1\n\0", 22))));
    EXPECT_FALSE(has_install_marker(OsResult<std::string>(std::unexpected(platform::OsError{ENOENT, {}}))));
}

TEST_F(ManagedFolder, MarkerIsReadOnlyFromARegularFileAndNeverPastItsLength) {
    fs::create_directory(m_managed);
    write_bytes(m_marker, std::string(MARKER_CONTENT) + std::string(1'000'000, 'x'));
    auto long_marker = read_install_marker(m_marker);
    ASSERT_TRUE(long_marker);
    // 22 is the 21 marker bytes plus one. That one extra byte is enough to tell a longer file from
    // an exact one, and none of the million bytes after it are read.
    EXPECT_EQ(long_marker->size(), 22u);

    fs::remove(m_marker);
    ASSERT_EQ(::mkfifo(m_marker.c_str(), 0600), 0);
    // A FIFO is not a regular file, so the read fails rather than waiting for a writer.
    EXPECT_FALSE(read_install_marker(m_marker));
}

// A known version is used as it stands, with pre-release and build metadata, whatever the source.
// Without a version, the last component of a path source is used when it is a bare version (a
// trailing slash is ignored). Anything else, such as "v0.9.0", a name with a space or a non-path
// source, gives "Local build".
TEST(BuildFolderName, VersionTextElseLocalBuild) {
    struct Case {
        std::optional<std::string> version;
        std::string source;
        std::string name;
    };
    const Case cases[] = {
        {"1.2.0", "/exports/whatever", "1.2.0"},
        {"0.8.0-alpha", "ulvenard-official", "0.8.0-alpha"},
        {"1.2.0+win.5", "ulvenard-official", "1.2.0+win.5"},
        {"1.0.0-beta.2+exp.7", "/exports/x", "1.0.0-beta.2+exp.7"},
        {std::nullopt, "/exports/0.9.0", "0.9.0"},
        {std::nullopt, "/exports/0.9.0/", "0.9.0"},
        {std::nullopt, "/exports/my build", "Local build"},
        {std::nullopt, "/exports/v0.9.0", "Local build"},
        {std::nullopt, "ulvenard-official", "Local build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed entry;
        entry.source = c.source;
        if (c.version)
            entry.version = core::Version::parse(*c.version).value();
        EXPECT_EQ(build_folder_name(entry), c.name);
    }
}

// Numbering starts at 2 and follows the plain name. A file or even a dangling link takes a name. A
// numbered folder alone leaves the plain name free. "1.2.0 (2) (2)" does not push the choice past
// "1.2.0 (3)".
TEST_F(ManagedFolder, BuildFolderCollisionsCountFromTwo) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& managed)> setup;
        std::string folder_name;
        std::string chosen;
    };
    auto dir = [](std::string n) { return [n](const fs::path& m) { fs::create_directory(m / n); }; };
    const Case cases[] = {
        {"free", [](const fs::path&) {}, "1.2.0", "1.2.0"},
        {"one build there", dir("1.2.0"), "1.2.0", "1.2.0 (2)"},
        {"two builds there",
         [dir](const fs::path& m) {
             dir("1.2.0")(m);
             dir("1.2.0 (2)")(m);
         },
         "1.2.0", "1.2.0 (3)"},
        {"a plain file", [](const fs::path& m) { write_bytes(m / "1.2.0", "x"); }, "1.2.0", "1.2.0 (2)"},
        {"a dangling link", [](const fs::path& m) { fs::create_symlink(m / "gone", m / "1.2.0"); }, "1.2.0",
         "1.2.0 (2)"},
        {"only a numbered one", dir("1.2.0 (2)"), "1.2.0", "1.2.0"},
        {"the counter follows the plain name",
         [dir](const fs::path& m) {
             dir("1.2.0")(m);
             dir("1.2.0 (2)")(m);
             dir("1.2.0 (2) (2)")(m);
         },
         "1.2.0", "1.2.0 (3)"},
        {"local build", dir("Local build"), "Local build", "Local build (2)"},
        {"build metadata", dir("1.0.0-beta.2+exp.7"), "1.0.0-beta.2+exp.7", "1.0.0-beta.2+exp.7 (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array gives each case its own folder.
        fs::path managed = m_location / ("case-" + std::to_string(&c - cases));
        fs::create_directory(managed);
        c.setup(managed);
        auto chosen = choose_build_folder(managed, c.folder_name);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, managed / c.chosen);
        // Only a name is chosen; nothing is made.
        EXPECT_FALSE(fs::exists(fs::symlink_status(*chosen)));
    }

    write_bytes(m_location / "file", "x");
    // A managed path that is a file fails the listing with ENOTDIR, reported as a check of the
    // install folder.
    auto unreadable = choose_build_folder(m_location / "file", "1.2.0");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Could not check the install folder. " + platform::os_error_text(ENOTDIR));
}

TEST_F(ManagedFolder, StagingFolderIsGoneAfterAFailureAndKeptAfterItsRename) {
    ASSERT_TRUE(ensure_managed_folder(m_managed));
    // Matches the header's "build-XXXXXX" shape: six letters or digits after the prefix.
    const std::regex staging_name("build-[A-Za-z0-9]{6}");
    fs::path dropped_path;
    {
        auto staging = create_staging_folder(m_record, m_managed);
        ASSERT_TRUE(staging) << staging.error();
        dropped_path = staging->path();
        EXPECT_EQ(dropped_path.parent_path(), m_managed);
        EXPECT_TRUE(std::regex_match(dropped_path.filename().string(), staging_name));
        EXPECT_TRUE(fs::is_directory(dropped_path));
        fs::create_directories(dropped_path / "data");
        write_bytes(dropped_path / "data" / "music.ogg", "x");
        // The install fails here: the handle goes away.
    }
    EXPECT_FALSE(fs::exists(dropped_path));

    fs::path final_folder = m_managed / "1.2.0";
    {
        auto staging = create_staging_folder(m_record, m_managed);
        ASSERT_TRUE(staging) << staging.error();
        write_bytes(staging->path() / "Ulvenard.exe", "x");
        // After this rename, dropping the handle leaves the build where it now is. The listing
        // below also shows no staging folder remains.
        fs::rename(staging->path(), final_folder);
    }
    EXPECT_EQ(read_bytes(final_folder / "Ulvenard.exe"), "x");
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.2.0"}));

    // With no managed folder to create in, staging fails with ENOENT under its own sentence.
    auto missing = create_staging_folder(m_record, m_location / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not stage the game files. " + platform::os_error_text(ENOENT));
}

} // namespace
} // namespace ulvenard::install
