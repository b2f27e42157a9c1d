/*
 * Exercises verify_installation and game_file on real builds laid out in a temporary managed
 * folder. The fixture writes an intact six-file build as a direct child of that folder and records
 * it through game_file. Each test then changes the disk or the record and compares the error text
 * with the sentence it expects. The table test runs every case twice, once through open folders
 * and once by canonical path, switched by the global resolve_by_canonical_path_for_testing. Each
 * run applies both the quick and the full check. The other tests cover version-dependent required
 * files, first-failure order across workers, the open-file limit, deep paths and relative
 * locations.
 */
#include "install/verify.hpp"

#include "core/sha256.hpp"
#include "install/managed_folder.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;

// Truncates before writing, so a shorter or longer text changes the recorded size, while a text of
// the same length changes only the content; the same-size cases rely on this.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A std::string copy, so it compares directly with the error text of a failed Result.
const std::string INCOMPLETE(INSTALLATION_INCOMPLETE);

// Spells out the wording instead of calling damaged_file_text, so a change of wording fails these
// tests; the expected text is the recorded path unchanged, even for an empty, absolute or
// NUL-bearing path.
std::string damaged(std::string_view relative) {
    return std::string(relative) + " is missing or damaged. Choose Repair.";
}

// Each test gets a fresh temporary location, its managed folder and the intact entry of build
// 1.0.0.
class Verify : public ::testing::Test {
protected:
    // Version 1.0.0 has a major of 1, so both online-services files must be listed; build is named
    // directly below the managed folder, as entry_is_complete requires.
    void SetUp() override {
        ASSERT_TRUE(ensure_managed_folder(m_managed));
        m_build = m_managed / "1.0.0";
        fs::create_directories(m_build / "data");
        m_entry = make_entry(m_build, core::Version::parse("1.0.0").value(), "Ulvenard.exe",
                             {{"Ulvenard.exe", "executable"},
                              {"Ulvenard.pck", "pack"},
                              {"ulvenard_eos.dll", "eos"},
                              {"EOSSDK-Win64-Shipping.dll", "sdk"},
                              {"data/music.ogg", "music"},
                              {"data/voice.ogg", "voice"}});
    }

    // Writes each file and records it through game_file, so sizes and digests are the real ones at
    // this moment; parent is m_location, whose managed folder is the build's parent. The contents
    // differ in length: "executable" is 10 bytes, "pack" 4, "music" 5.
    Installed make_entry(const fs::path& build, std::optional<core::Version> version, std::string executable,
                         const std::vector<std::pair<std::string, std::string>>& files) {
        Installed entry;
        entry.source = "/exports/whatever";
        entry.parent = m_location;
        entry.build = build;
        entry.version = std::move(version);
        entry.executable = std::move(executable);
        for (const auto& [relative, content] : files) {
            write_bytes(build / relative, content);
            entry.files.push_back(game_file(build, relative).value());
        }
        return entry;
    }

    // Members are initialised in declaration order: the temporary folder first, then the location
    // derived from it, then the managed folder derived from that.
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "verify-test-").value();
    // Canonical, because entry_is_complete compares the canonical build path with the recorded
    // one; a temporary folder reached through a link would otherwise fail every case.
    fs::path m_location = fs::canonical(m_root.path());
    fs::path m_managed = managed_folder_of(m_location);
    fs::path m_build;
    Installed m_entry;
};

// One table of damage, each case with the text expected from the quick and from the full check,
// run by both ways of resolving files.
TEST_F(Verify, QuickAndFullChecks) {
    using Change = std::function<void(Installed & entry, const fs::path& build)>;
    // Drops the name from the record only; the file stays on disk, so the failure comes from the
    // entry checks as INCOMPLETE, not as a damaged file.
    auto drop_listed = [](std::string name) {
        return [name](Installed& e, const fs::path&) {
            std::erase_if(e.files, [&](const GameFile& f) { return f.relative == name; });
        };
    };
    // quick and full hold the expected error text; an empty text means the check must pass.
    struct Case {
        std::string name;
        Change change;
        std::string quick; // empty: passes
        std::string full;
    };
    const Case cases[] = {
        {"intact", [](Installed&, const fs::path&) {}, "", ""},
        {"executable in lower case", [](Installed& e, const fs::path&) { e.executable = "ulvenard.exe"; },
         INCOMPLETE, INCOMPLETE},
        {"unknown executable", [](Installed& e, const fs::path&) { e.executable = "Game.exe"; }, INCOMPLETE,
         INCOMPLETE},
        {"executable not listed", drop_listed("Ulvenard.exe"), INCOMPLETE, INCOMPLETE},
        {"pack file not listed", drop_listed("Ulvenard.pck"), INCOMPLETE, INCOMPLETE},
        {"online-services library not listed", drop_listed("ulvenard_eos.dll"), INCOMPLETE, INCOMPLETE},
        {"online-services SDK not listed", drop_listed("EOSSDK-Win64-Shipping.dll"), INCOMPLETE, INCOMPLETE},
        {"required file listed in another case",
         [](Installed& e, const fs::path&) { e.files[1].relative = "Ulvenard.PCK"; }, INCOMPLETE, INCOMPLETE},
        {"build folder deleted by hand", [](Installed&, const fs::path& b) { fs::remove_all(b); }, INCOMPLETE,
         INCOMPLETE},
        {"build folder outside the managed folder",
         [](Installed& e, const fs::path&) { e.parent = e.parent / "elsewhere"; }, INCOMPLETE, INCOMPLETE},
        {"build folder below a build folder",
         [](Installed& e, const fs::path& b) {
             // The new build's parent is the old build, not the managed folder, so the
             // direct-child comparison fails.
             fs::create_directory(b / "inner");
             e.build = b / "inner";
         },
         INCOMPLETE, INCOMPLETE},
        {"build folder named through a link",
         [](Installed& e, const fs::path& b) {
             // alias is itself a direct child of the managed folder, so only the comparison with
             // the canonical path, which resolves to 1.0.0, refuses it.
             fs::create_directory_symlink(b, b.parent_path() / "alias");
             e.build = b.parent_path() / "alias";
         },
         INCOMPLETE, INCOMPLETE},
        {"build path with a trailing separator",
         [](Installed& e, const fs::path& b) { e.build = b.string() + "/"; }, "", ""},
        {"listed file deleted by hand",
         [](Installed&, const fs::path& b) { fs::remove(b / "data/music.ogg"); }, damaged("data/music.ogg"),
         damaged("data/music.ogg")},
        {"same-size change",
         [](Installed&, const fs::path& b) { write_bytes(b / "data/music.ogg", "MUSIC"); }, "",
         damaged("data/music.ogg")},
        {"size changed", [](Installed&, const fs::path& b) { write_bytes(b / "Ulvenard.pck", "pack!"); },
         damaged("Ulvenard.pck"), damaged("Ulvenard.pck")},
        {"stored hash in upper case",
         [](Installed& e, const fs::path&) {
             // Quick passes because the size is unchanged; the full check compares digest strings
             // exactly, so a stored digest differing only in letter case fails.
             std::ranges::transform(e.files[4].sha256, e.files[4].sha256.begin(), ::toupper);
         },
         "", damaged("data/music.ogg")},
        {"stored hash cut short", [](Installed& e, const fs::path&) { e.files[4].sha256.pop_back(); }, "",
         damaged("data/music.ogg")},
        {"file replaced by a link to an identical file",
         [](Installed&, const fs::path& b) {
             // The copy has the same size and content, so nothing but refusing the link catches
             // it: fstatat without following sees a link, and the canonical way sees a path
             // outside the build.
             write_bytes(b.parent_path() / "copy.ogg", "music");
             fs::remove(b / "data/music.ogg");
             fs::create_symlink(b.parent_path() / "copy.ogg", b / "data/music.ogg");
         },
         damaged("data/music.ogg"), damaged("data/music.ogg")},
        {"folder on the way replaced by a link",
         [](Installed&, const fs::path& b) {
             // Every file below data is intact behind the link; music.ogg is named because it is
             // the first listed file in data, at index 4.
             fs::rename(b / "data", b.parent_path() / "data-elsewhere");
             fs::create_directory_symlink(b.parent_path() / "data-elsewhere", b / "data");
         },
         damaged("data/music.ogg"), damaged("data/music.ogg")},
        {"folder in place of a file",
         [](Installed&, const fs::path& b) {
             // A folder of any size fails S_ISREG in both ways.
             fs::remove(b / "data/voice.ogg");
             fs::create_directory(b / "data/voice.ogg");
         },
         damaged("data/voice.ogg"), damaged("data/voice.ogg")},
        {"FIFO in place of a file",
         [](Installed& e, const fs::path& b) {
             // Size 0 matches a FIFO's reported size, so only the file-type test refuses it; the
             // hash is then never attempted, as passes comes first, and nothing opens the FIFO for
             // reading.
             fs::remove(b / "data/voice.ogg");
             ASSERT_EQ(::mkfifo((b / "data/voice.ogg").c_str(), 0600), 0);
             e.files[5].bytes = 0;
         },
         damaged("data/voice.ogg"), damaged("data/voice.ogg")},
        {"link to a device in place of a file",
         [](Installed& e, const fs::path& b) {
             // The link itself is refused by the folder walk; by canonical path the target
             // /dev/null lies outside the build.
             fs::remove(b / "data/voice.ogg");
             fs::create_symlink("/dev/null", b / "data/voice.ogg");
             e.files[5].bytes = 0;
         },
         damaged("data/voice.ogg"), damaged("data/voice.ogg")},
        {"two files missing: the first in list order is named",
         [](Installed&, const fs::path& b) {
             // music.ogg is listed at index 4, before voice.ogg at 5, so it is named whichever
             // worker meets a failure first.
             fs::remove(b / "data/voice.ogg");
             fs::remove(b / "data/music.ogg");
         },
         damaged("data/music.ogg"), damaged("data/music.ogg")},
        {"a changed file before a missing one",
         [](Installed&, const fs::path& b) {
             // "PACK" keeps the 4-byte size, so the quick check sees only the missing voice.ogg at
             // index 5, while the full check stops earlier, at the pack's digest at index 1.
             write_bytes(b / "Ulvenard.pck", "PACK");
             fs::remove(b / "data/voice.ogg");
         },
         damaged("data/voice.ogg"), damaged("Ulvenard.pck")},
        {"a missing file before a changed one",
         [](Installed&, const fs::path& b) {
             // The missing pack at index 1 precedes the same-size change at index 5 in both
             // checks.
             fs::remove(b / "Ulvenard.pck");
             write_bytes(b / "data/voice.ogg", "VOICE");
         },
         damaged("Ulvenard.pck"), damaged("Ulvenard.pck")},
        {"parent folder in a listed path",
         [](Installed& e, const fs::path& b) {
             // Recorded from the managed folder, so size and digest match the real file; only the
             // refusal of ".." fails it.
             write_bytes(b.parent_path() / "other.txt", "other");
             e.files.push_back(game_file(b.parent_path(), "other.txt").value());
             e.files.back().relative = "../other.txt";
         },
         damaged("../other.txt"), damaged("../other.txt")},
        {"parent folder inside a listed path",
         [](Installed& e, const fs::path&) {
             // The path would reach an intact listed file, yet is_plain_relative refuses ".." at
             // any position.
             e.files.push_back(e.files[4]);
             e.files.back().relative = "data/../data/music.ogg";
         },
         damaged("data/../data/music.ogg"), damaged("data/../data/music.ogg")},
        {"absolute listed path",
         [](Installed& e, const fs::path& b) {
             // A leading separator is refused, and the error text then carries the whole absolute
             // path.
             e.files.push_back(e.files[0]);
             e.files.back().relative = b / "Ulvenard.exe";
         },
         damaged((m_build / "Ulvenard.exe").string()), damaged((m_build / "Ulvenard.exe").string())},
        {"leading current-folder component",
         [](Installed& e, const fs::path&) {
             // Only a leading "." is refused; an inner one, as in a later case, passes.
             e.files.push_back(e.files[0]);
             e.files.back().relative = "./Ulvenard.exe";
         },
         damaged("./Ulvenard.exe"), damaged("./Ulvenard.exe")},
        {"empty listed path",
         [](Installed& e, const fs::path&) {
             // is_plain_relative refuses an empty path first, and the text then begins with the
             // separating space.
             e.files.push_back(e.files[0]);
             e.files.back().relative = "";
         },
         damaged(""), damaged("")},
        {"inner current-folder component in a listed path",
         [](Installed& e, const fs::path&) { e.files[4].relative = "data/./music.ogg"; }, "", ""},
        {"trailing separator after a listed file",
         [](Installed& e, const fs::path&) { e.files[4].relative = "data/music.ogg/"; },
         damaged("data/music.ogg/"), damaged("data/music.ogg/")},
        {"listed folder",
         [](Installed& e, const fs::path&) {
             // split_relative gives an empty last name for a trailing ".", so find_folder yields
             // nothing; by canonical path stat finds a folder, which is not a regular file.
             e.files.push_back(e.files[4]);
             e.files.back().relative = "data/.";
         },
         damaged("data/."), damaged("data/.")},
        {"NUL inside a listed path",
         [](Installed& e, const fs::path&) {
             // The system would read the name only up to the NUL, that is the executable itself.
             e.files.push_back(e.files[0]);
             // The explicit length of 17 keeps the NUL and the text after it; construction from
             // the literal alone would stop at the NUL.
             e.files.back().relative = std::string("Ulvenard.exe\0junk", 17);
         },
         damaged(std::string("Ulvenard.exe\0junk", 17)), damaged(std::string("Ulvenard.exe\0junk", 17))},
        {"extra separators in a listed path",
         [](Installed& e, const fs::path&) { e.files[4].relative = "data//music.ogg"; }, "", ""},
        {"unlisted extra file", [](Installed&, const fs::path& b) { write_bytes(b / "extra.txt", "x"); }, "",
         ""},
    };
    // The flag is a global atomic read when each FileProbe is built, so it holds for every check
    // until it is reset after the loop.
    for (bool canonical : {false, true}) {
        resolve_by_canonical_path_for_testing(canonical);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (canonical ? " (by canonical path)" : ""));
            // Cases leave links, copies and moved folders beside the build in the managed folder;
            // removing them keeps one case from affecting the next. remove_all on a link removes
            // the link, not its target.
            fs::remove_all(m_managed / "data-elsewhere");
            fs::remove_all(m_managed / "alias");
            fs::remove_all(m_managed / "copy.ogg");
            fs::remove_all(m_managed / "other.txt");
            // The build and the entry are rebuilt for every case, so each change starts from an
            // intact record with current digests.
            fs::remove_all(m_build);
            fs::create_directories(m_build / "data");
            Installed entry = make_entry(m_build, m_entry.version, m_entry.executable,
                                         {{"Ulvenard.exe", "executable"},
                                          {"Ulvenard.pck", "pack"},
                                          {"ulvenard_eos.dll", "eos"},
                                          {"EOSSDK-Win64-Shipping.dll", "sdk"},
                                          {"data/music.ogg", "music"},
                                          {"data/voice.ogg", "voice"}});
            // The change comes after recording, so the record still describes the intact build.
            c.change(entry, m_build);
            // expected refers into the case itself; the case table outlives both runs.
            struct Strength {
                WithHashes with_hashes;
                const std::string& expected;
            };
            for (auto [with_hashes, expected] :
                 {Strength{WithHashes::No, c.quick}, Strength{WithHashes::Yes, c.full}}) {
                SCOPED_TRACE(with_hashes == WithHashes::Yes ? "full" : "quick");
                auto verdict = verify_installation(entry, with_hashes);
                if (expected.empty()) {
                    EXPECT_TRUE(verdict) << verdict.error();
                } else {
                    // Ends the test before error() would be read from a passing verdict.
                    ASSERT_FALSE(verdict);
                    EXPECT_EQ(verdict.error(), expected);
                }
            }
        }
    }
    // Puts the global back for the tests that follow, which expect resolution through open
    // folders.
    resolve_by_canonical_path_for_testing(false);
}

// needs_online_services requires both files when the major is not 0 or the minor is at least 7, so
// lists of only the executable and pack pass for a missing version and for 0.6.x and fail from
// 0.7.0 on, pre-releases included.
TEST_F(Verify, RequiredFilesDependOnTheVersion) {
    struct Case {
        std::optional<std::string> version;
        std::string executable;
        bool passes_with_two_files;
    };
    const Case cases[] = {
        {std::nullopt, "Ulvenard.exe", true}, {"0.6.3", "ZodeZIV.exe", true},
        {"0.6.99", "Ulvenard.exe", true},     {"0.7.0-alpha", "ZodeZIV.exe", false},
        {"0.7.0", "Ulvenard.exe", false},     {"1.0.0", "Ulvenard.exe", false},
        {"1.0.0-rc.1", "ZodeZIV.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable + " " + c.version.value_or("none"));
        // Each case gets its own direct child of the managed folder, numbered by its position in
        // the table, so files of earlier cases do not matter.
        fs::path build = m_managed / ("case-" + std::to_string(&c - cases));
        fs::create_directory(build);
        std::optional<core::Version> version;
        if (c.version)
            version = core::Version::parse(*c.version).value();
        // Derived the way entry_is_complete derives it: Ulvenard.exe gives Ulvenard.pck.
        std::string pack = fs::path(c.executable).replace_extension("pck").string();
        Installed entry = make_entry(build, version, c.executable, {{c.executable, "exe"}, {pack, "pck"}});
        auto verdict = verify_installation(entry, WithHashes::Yes);
        if (c.passes_with_two_files) {
            EXPECT_TRUE(verdict) << verdict.error();
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), INCOMPLETE);
        }
    }
}

// The outside file sits in the managed folder, beside the build, and is listed at index 2, so only
// earlier listed files pass before it fails.
TEST_F(Verify, NothingOutsideTheBuildIsRead) {
    write_bytes(m_managed / "other.txt", "other");
    Installed entry = m_entry;
    // game_file reads other.txt here, before faults exists.
    entry.files.insert(entry.files.begin() + 2, game_file(m_managed, "other.txt").value());
    entry.files[2].relative = "../other.txt";
    platform::FileFaults faults;
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes).error(), damaged("../other.txt"));
    for (const auto& call : faults.calls()) {
        fs::path path = call.path;
        // mismatch walks the components of both paths; using up all of m_build means the call's
        // path lies at or below the build folder.
        EXPECT_TRUE(std::ranges::mismatch(m_build, path).in1 == m_build.end()) << call.path;
    }
}

// The fault is limited to music.ogg's reads, which the quick check never performs; the full check
// reports the unreadable file as damaged.
TEST_F(Verify, UnreadableFileFailsTheFullCheckOnly) {
    platform::FileFaults faults;
    faults.limit_to(m_build / "data" / "music.ogg");
    faults.fail(platform::FileOp::Read, 1, EIO);
    EXPECT_TRUE(verify_installation(m_entry, WithHashes::No));
    auto verdict = verify_installation(m_entry, WithHashes::Yes);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), damaged("data/music.ogg"));
}

// 204 files with hashes give up to MAX_THREADS workers, one file per claim, so later files may
// fail before earlier ones are hashed.
TEST_F(Verify, ManyFilesHashedTogetherNameTheFirstFailure) {
    fs::path build = m_managed / "2.0.0";
    fs::create_directory(build);
    std::vector<std::pair<std::string, std::string>> files = {{"Ulvenard.exe", "exe"},
                                                              {"Ulvenard.pck", "pck"},
                                                              {"ulvenard_eos.dll", "eos"},
                                                              {"EOSSDK-Win64-Shipping.dll", "sdk"}};
    for (int i = 0; i < 200; ++i)
        files.emplace_back("part-" + std::to_string(i), std::string(1000 + i, 'a' + i % 26));
    Installed entry = make_entry(build, core::Version::parse("2.0.0").value(), "Ulvenard.exe", files);
    EXPECT_TRUE(verify_installation(entry, WithHashes::Yes));
    // Each rewrite keeps the length, so the quick check still passes; the full check must name
    // part-37, the earliest in list order, though it is written second.
    for (int changed : {150, 37, 199}) {
        write_bytes(build / ("part-" + std::to_string(changed)), std::string(1000 + changed, '#'));
    }
    EXPECT_TRUE(verify_installation(entry, WithHashes::No));
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes).error(), damaged("part-37"));
}

// 6004 files give 6004 / 2048 = 2 quick workers on a host with two or more cores, each claiming
// runs of 256 files; 300 files share each data folder.
TEST_F(Verify, LongListsCheckedTogetherNameTheFirstFailure) {
    fs::path build = m_managed / "3.0.0";
    fs::create_directory(build);
    std::vector<std::pair<std::string, std::string>> files = {{"Ulvenard.exe", "exe"},
                                                              {"Ulvenard.pck", "pck"},
                                                              {"ulvenard_eos.dll", "eos"},
                                                              {"EOSSDK-Win64-Shipping.dll", "sdk"}};
    for (int i = 0; i < 6000; ++i) {
        std::string folder = "data/" + std::to_string(i / 300);
        fs::create_directories(build / folder);
        files.emplace_back(folder + "/file-" + std::to_string(i), std::to_string(i));
    }
    Installed entry = make_entry(build, core::Version::parse("3.0.0").value(), "Ulvenard.exe", files);
    EXPECT_TRUE(verify_installation(entry, WithHashes::No));
    // Failures far apart, in runs that different workers take, and the later one in list order first on disk.
    fs::remove(build / entry.files[5500].relative);
    fs::remove(build / entry.files[4000].relative);
    EXPECT_EQ(verify_installation(entry, WithHashes::No).error(),
              damaged(entry.files[4000].relative.string()));
    // Index 600 is in the third run; both checks must now name it instead of 4000.
    fs::remove(build / entry.files[600].relative);
    EXPECT_EQ(verify_installation(entry, WithHashes::No).error(),
              damaged(entry.files[600].relative.string()));
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes).error(),
              damaged(entry.files[600].relative.string()));
}

// The checks keep only a few folders open: a build with more folders than the process may open files
// passes, and a list that keeps coming back to folders it left gets the same verdicts.
TEST_F(Verify, FoldersBeyondTheOpenFileLimitAndRevisitedOnesAreChecked) {
    // Two rounds over 600 folders: first d0/f0 to d599/f0, then d0/f1 to d599/f1, so every folder
    // is left and reached again.
    fs::path build = m_managed / "4.0.0";
    fs::create_directory(build);
    std::vector<std::pair<std::string, std::string>> files = {{"Ulvenard.exe", "exe"},
                                                              {"Ulvenard.pck", "pck"},
                                                              {"ulvenard_eos.dll", "eos"},
                                                              {"EOSSDK-Win64-Shipping.dll", "sdk"}};
    constexpr int FOLDERS = 600;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < FOLDERS; ++i) {
            std::string folder = "d" + std::to_string(i);
            fs::create_directories(build / folder);
            files.emplace_back(folder + "/f" + std::to_string(round), folder);
        }
    }
    Installed entry = make_entry(build, core::Version::parse("4.0.0").value(), "Ulvenard.exe", files);

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // 600 folders exceed the lowered limit of 256, so the checks pass only if folders are not all
    // held open at once; an already lower limit is kept.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Result<void> quick = verify_installation(entry, WithHashes::No);
    Result<void> full = verify_installation(entry, WithHashes::Yes);
    // The limit is restored before any expectation is checked.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(quick) << quick.error();
    EXPECT_TRUE(full) << full.error();

    // A folder swapped for a link to an identical copy is still refused, and a damaged file is found in a
    // folder the check left long ago and comes back to.
    fs::rename(build / "d300", m_root.path() / "d300");
    fs::create_directory_symlink(m_root.path() / "d300", build / "d300");
    EXPECT_EQ(verify_installation(entry, WithHashes::No).error(), damaged("d300/f0"));
    // The original folder returns, so the build is intact for the next checks.
    fs::remove(build / "d300");
    fs::rename(m_root.path() / "d300", build / "d300");
    // d7/f0 sits at index 11 and d7/f1 at index 611, after the walk has passed through 599 other
    // folders; the 14-byte text fails the size check, and restoring "d7" makes the next round
    // start intact.
    for (int round = 0; round < 2; ++round) {
        std::string relative = "d7/f" + std::to_string(round);
        write_bytes(build / relative, "different size");
        EXPECT_EQ(verify_installation(entry, WithHashes::No).error(), damaged(relative));
        write_bytes(build / relative, "d7");
    }
}

// Each case names the intact build relative to the working folder; the is_absolute test in
// entry_is_complete refuses them all.
TEST_F(Verify, ARelativeLocationNeverPasses) {
    // Written by hand, a record may name its install location relative to nothing in particular; from the
    // working folder it happens to resolve to the intact build, yet it names no folder of the launcher's.
    const fs::path before = fs::current_path();
    // From here the relative location resolves to m_location, so only the form of the path can
    // fail.
    fs::current_path(m_location.parent_path());
    struct Case {
        std::string name;
        fs::path parent;
        fs::path build;
    };
    const fs::path relative_location = m_location.filename();
    const Case cases[] = {
        {"relative parent and build", relative_location, relative_location / "Ulvenard" / "1.0.0"},
        {"relative parent", relative_location, m_build},
        {"relative build", m_location, relative_location / "Ulvenard" / "1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installed entry = m_entry;
        entry.parent = c.parent;
        entry.build = c.build;
        EXPECT_EQ(verify_installation(entry, WithHashes::No).error(), INCOMPLETE);
        EXPECT_EQ(verify_installation(entry, WithHashes::Yes).error(), INCOMPLETE);
    }
    // Restores the working folder for the tests that follow.
    fs::current_path(before);
}

TEST_F(Verify, FilesAtAnyDepthAreChecked) {
    // 2,000 folders of 12 characters: 26,000 characters of path, past what one system call takes, with
    // files in the middle and at the bottom of the chain.
    const std::string name(12, 'f');
    // The chain is built by descriptor, one level at a time, because each new folder is named
    // relative to the previous one and never by its whole path.
    int at = ::open(m_build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string relative;
    std::vector<std::string> deep_files;
    for (int depth = 1; depth <= 2000 && at >= 0; ++depth) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
        relative += name + "/";
        // Files at depth 1000 and 2000: 13,000 and 26,000 characters of folders before level.dat.
        if (depth % 1000 == 0) {
            int fd = ::openat(at, "level.dat", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "deep", 4), 4);
            ::close(fd);
            deep_files.push_back(relative + "level.dat");
        }
    }
    ASSERT_GE(at, 0);
    Installed entry = m_entry;
    for (const std::string& file : deep_files)
        entry.files.push_back(GameFile{file, 4, sha256_hex("deep")});
    EXPECT_EQ(verify_installation(entry, WithHashes::No), Result<void>());
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());

    // The same size, another content: only the full check sees it, and names the file.
    int fd = ::openat(at, "level.dat", O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_EQ(::write(fd, "DEEP", 4), 4);
    ::close(fd);
    ::close(at);
    EXPECT_EQ(verify_installation(entry, WithHashes::No), Result<void>());
    // Quick passes on the unchanged size; the full check names the deepest file.
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes).error(), damaged(deep_files.back()));
    EXPECT_TRUE(platform::remove_tree(m_build));
}

// The empty file records 0 bytes; both digests are compared as fixed lowercase hex strings.
TEST_F(Verify, GameFileDescribesOneFile) {
    write_bytes(m_build / "empty", "");
    auto empty = game_file(m_build, "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->relative, fs::path("empty"));
    EXPECT_EQ(empty->bytes, 0u);
    EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    write_bytes(m_build / "data" / "abc", "abc");
    auto abc = game_file(m_build, "data/abc");
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->relative, fs::path("data/abc"));
    EXPECT_EQ(abc->bytes, 3u);
    EXPECT_EQ(abc->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // stat fails first, and its ENOENT is passed on as the error.
    auto missing = game_file(m_build, "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    // stat succeeds on the FIFO, yet no GameFile may come back for it.
    ASSERT_EQ(::mkfifo((m_build / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(game_file(m_build, "fifo"));
}

} // namespace
} // namespace ulvenard::install
