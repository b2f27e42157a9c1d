#include "install/journal/journal.hpp"

#include "install/activate.hpp"
#include "install/export_install.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildLocation;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

// The calls of one operation, and where in them its steps lie.
struct Trace {
    std::vector<platform::FileCall> calls;

    // The first call of `op` on `path` at or after `from`; calls.size() when there is none.
    std::size_t find(platform::FileOp op, const fs::path& path, std::size_t from = 0) const {
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (calls[i].op == op && fs::path(calls[i].path) == path)
                return i;
        }
        return calls.size();
    }
    // The save of install.json: the rename of its temporary file, beside it.
    std::size_t save(const fs::path& record, std::size_t from = 0) const {
        for (std::size_t i = from; i < calls.size(); ++i) {
            const fs::path path(calls[i].path);
            if (calls[i].op == platform::FileOp::Rename && path.parent_path() == record.parent_path() &&
                path.filename().string().starts_with(".tmp"))
                return i;
        }
        return calls.size();
    }
    // Whether the folder `folder` is flushed between the calls `after` and `before`.
    bool flushed_between(const fs::path& folder, std::size_t after, std::size_t before) const {
        return find(platform::FileOp::Fsync, folder, after + 1) < before;
    }
};

Trace traced(const fs::path& scope, const std::function<void(platform::FileFaults&)>& arm,
             const std::function<void()>& operation) {
    platform::FileFaults faults;
    faults.limit_to(scope);
    arm(faults);
    operation();
    return Trace{faults.calls()};
}

Installed install(const BuildLocation& at, const fs::path& source, const std::string& version) {
    auto installed = install_from_export(source, at.location(), at.record(), testing::version(version),
                                         std::nullopt, Reuse::No);
    if (!installed)
        throw std::runtime_error(installed.error());
    return installed->entry;
}

// What must hold after any power cut and the next start: every build the record lists has its files,
// and the managed folder holds nothing else but its marker.
void expect_sound(const BuildLocation& at) {
    const Library now = read_library(at.record()).value();
    std::vector<std::string> expected = {std::string(MARKER_FILE_NAME)};
    for (const Installed& entry : now.versions) {
        EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>()) << entry.build;
        expected.push_back(entry.build.filename().string());
    }
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(at.managed()), expected);
}

// A power cut right after install.json's save keeps only what was flushed: a rename of a build whose
// folder was not flushed before the save may be lost although the save is not. The operation is stopped
// at its save (its next step fails), the rename is undone where the trace shows no flush of its folder
// in between, and the next start settles what is left. Every build rename's folder is flushed before
// the save, and every file of a new build before the rename that publishes it, so nothing is undone:
// the listed builds keep their files and no unlisted build holds a version name.
TEST(Durability, APowerCutAfterTheSaveLosesNoListedBuild) {
    struct Case {
        std::string name;
        // Arranges the library; gives the build the operation works on.
        std::function<fs::path(BuildLocation& at)> arrange;
        // The operation, stopped right after its save by the fault it arms.
        std::function<void(platform::FileFaults&)> arm;
        std::function<void(BuildLocation& at, const fs::path& build)> operation;
    };
    const auto source = [](const BuildLocation& at, const std::string& version) {
        return testing::make_export(at.base() / "exports" / version, testing::complete_files(version));
    };
    const std::vector<Case> cases = {
        {"an install",
         [&](BuildLocation& at) {
             install(at, source(at, "1.1.0"), "1.1.0");
             return at.managed() / "1.0.0";
         },
         // The placing mark stays, and with it the note: what the step left at its save.
         [](platform::FileFaults& faults) {
             faults.fail_named(platform::FileOp::Remove, ".ulvenard-placing", EIO);
         },
         [&](BuildLocation& at, const fs::path&) { install(at, source(at, "1.0.0"), "1.0.0"); }},
        {"an uninstall",
         [&](BuildLocation& at) {
             install(at, source(at, "1.1.0"), "1.1.0");
             return install(at, source(at, "1.0.0"), "1.0.0").build;
         },
         // The moved-aside build is not deleted.
         [](platform::FileFaults& faults) {
             faults.fail_named(platform::FileOp::Remove, "Ulvenard.exe", EIO);
         },
         [](BuildLocation& at, const fs::path& build) { (void)uninstall_installation(at.record(), build); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        const fs::path build = c.arrange(at);
        const Trace trace = traced(at.base(), c.arm, [&] { c.operation(at, build); });

        const std::size_t save = trace.save(at.record());
        ASSERT_LT(save, trace.calls.size()) << "no save";
        // The build's rename: the staging folder into place, or the build aside.
        std::optional<std::size_t> renamed;
        fs::path from;
        for (std::size_t i = 0; i < save; ++i) {
            const fs::path path(trace.calls[i].path);
            if (trace.calls[i].op == platform::FileOp::Rename &&
                (path == build || (path.parent_path() == at.managed() &&
                                   path.filename().string().starts_with(STAGING_PREFIX)))) {
                renamed = i;
                from = path;
            }
        }
        ASSERT_TRUE(renamed) << "no rename of a build";
        const bool flushed = trace.flushed_between(at.managed(), *renamed, save);
        EXPECT_TRUE(flushed) << "the managed folder is not flushed between the build's rename and the save";
        if (from != build) {
            for (const testing::FileSpec& file : testing::complete_files("1.0.0")) {
                EXPECT_LT(trace.find(platform::FileOp::Fsync, from / file.relative), *renamed)
                    << file.relative << " is not flushed before its build takes its name";
            }
        }

        // The power cut: an unflushed rename is undone.
        if (!flushed) {
            if (from == build) {
                for (const auto& found : fs::directory_iterator(at.managed())) {
                    if (found.path().filename().string().starts_with(UNINSTALL_PREFIX))
                        fs::rename(found.path() / MOVED_BUILD_NAME, build);
                }
            } else {
                fs::rename(build, from);
            }
        }
        remove_leftovers(at.record());
        expect_sound(at);
    }
}

// The placing mark never writes over a file of the build: an export or a build holding a file of its
// name at the top is refused with its text, and nothing of it or of the record changes.
TEST(PlacingMark, ABuildHoldingAFileOfTheMarksNameIsRefusedIntact) {
    BuildLocation at;
    std::vector<testing::FileSpec> files = testing::complete_files();
    files.push_back({std::string(PLACING_MARK_NAME), "the player's own"});
    const fs::path source = testing::make_export(at.base() / "exports" / "1.0.0", files);
    const auto exported = testing::tree_of(source);

    auto installed = install_from_export(source, at.location(), at.record(), testing::version("1.0.0"),
                                         std::nullopt, Reuse::No);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), std::string(FINISH_INSTALL_FAILED) + std::string(PLACING_NAME_TAKEN));
    EXPECT_EQ(testing::tree_of(source), exported);
    EXPECT_FALSE(fs::exists(at.record()) && !read_library(at.record()).value().versions.empty());
    EXPECT_EQ(names_in(at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME)}));

    // A build installed so by an earlier launcher: its repair is refused, and the build stays whole.
    Installed entry = at.make_build("1.0.0", testing::version("1.0.0"), source, files);
    at.save(testing::activated({entry}));
    const auto before = testing::tree_of(entry.build);
    auto repaired = repair_installation(at.record(), entry.build,
                                        RepairSources{at.base() / "butler", Downloader(at.base() / "no-curl"),
                                                      nullptr, [](const DownloadProgress&) {}});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), std::string(REPLACE_FAILED) + std::string(PLACING_NAME_TAKEN));
    EXPECT_EQ(testing::tree_of(entry.build), before);
    EXPECT_EQ(read_bytes(entry.build / PLACING_MARK_NAME), "the player's own");
    EXPECT_EQ(names_in(at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
}

// The record's journal lies beside install.json, not on the games drive, and a record keeps its identity
// when its data folder moves (its old path left as a link): a moved-aside build is given back all the
// same.
TEST(Journal, NotesLieBesideTheRecordAndFollowAMovedDataFolder) {
    BuildLocation at;
    const fs::path source = testing::make_export(at.base() / "exports" / "1.0.0", testing::complete_files());
    const Installed entry = install(at, source, "1.0.0");
    auto moved = move_aside_installation(entry, at.managed(), at.record());
    ASSERT_TRUE(moved) << moved.error();
    const fs::path aside = moved->leave_on_disk();
    EXPECT_FALSE(fs::exists(at.managed() / JOURNAL_FOLDER_NAME));
    EXPECT_EQ(names_in(journal_of(at.record(), at.managed())),
              (std::vector<std::string>{aside.filename().string()}));

    // The data folder moves to another place; its old path is a link to the new one.
    const fs::path data = at.record().parent_path();
    const fs::path elsewhere = at.base() / "moved-data";
    fs::rename(data, elsewhere);
    fs::create_directory_symlink(elsewhere, data);

    remove_leftovers(at.record());
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());
    EXPECT_EQ(names_in(at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
}

} // namespace
} // namespace ulvenard::install
