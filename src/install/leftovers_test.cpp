#include "install/leftovers.hpp"

#include "install/managed_folder.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildLocation;
using testing::names_in;
using testing::write_bytes;

TEST(Leftovers, OnlyUnrecordedWorkingFoldersOfAMarkedFolderGo) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& managed, Library& library)> make;
        bool removed;
    };
    const auto folder = [](const std::string& name) {
        return [name](const fs::path& managed, Library&) { write_bytes(managed / name / "data" / "f", "x"); };
    };
    const std::vector<Case> cases = {
        {"download folder", folder(".tmpAb3xY9"), true},
        {"staging folder", folder("build-Ab3xY9"), true},
        {"moved-aside build", folder("uninstall-Zz0000"), true},
        {"empty staging folder",
         [](const fs::path& m, Library&) { fs::create_directory(m / "build-000000"); }, true},
        {"staging name a record names as its build",
         [](const fs::path& m, Library& library) {
             write_bytes(m / "build-Ab3xY9" / "Ulvenard.exe", "game");
             Installed entry;
             entry.build = m / "build-Ab3xY9";
             library.versions.push_back(entry);
         },
         false},
        {"five random characters", folder("build-Ab3xY"), false},
        {"seven random characters", folder("uninstall-Ab3xY9z"), false},
        {"not a letter or digit", folder(".tmpAb-xY9"), false},
        {"prefix in another case", folder("Build-Ab3xY9"), false},
        {"a build", folder("1.0.0"), false},
        {"a file with a staging name",
         [](const fs::path& m, Library&) { write_bytes(m / "build-Ab3xY9", "f"); }, false},
        {"a link with a moved-aside name",
         [](const fs::path& m, Library&) {
             write_bytes(m.parent_path() / "elsewhere" / "keep", "kept");
             fs::create_directory_symlink(m.parent_path() / "elsewhere", m / "uninstall-Ab3xY9");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        Library library;
        c.make(at.managed(), library);
        const std::vector<std::string> before = names_in(at.managed());

        remove_leftovers(at.managed(), library);
        std::vector<std::string> after = names_in(at.managed());
        if (c.removed) {
            EXPECT_EQ(after, std::vector<std::string>{std::string(MARKER_FILE_NAME)});
        } else {
            EXPECT_EQ(after, before);
        }
        if (fs::exists(at.base() / "elsewhere")) {
            EXPECT_TRUE(fs::exists(at.base() / "elsewhere" / "keep"));
        }
    }
}

TEST(Leftovers, AFolderWithoutItsOwnMarkerIsLeftAlone) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& managed)> unmark;
    };
    const std::vector<Case> cases = {
        {"no marker", [](const fs::path& m) { fs::remove(m / MARKER_FILE_NAME); }},
        {"another marker",
         [](const fs::path& m) { write_bytes(m / MARKER_FILE_NAME, "ulvenard-launcher/v2\n"); }},
        {"marker is a link",
         [](const fs::path& m) {
             fs::rename(m / MARKER_FILE_NAME, m.parent_path() / "real-marker");
             fs::create_symlink(m.parent_path() / "real-marker", m / MARKER_FILE_NAME);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        write_bytes(at.managed() / "build-Ab3xY9" / "f", "x");
        c.unmark(at.managed());
        remove_leftovers(at.managed(), Library{});
        EXPECT_TRUE(fs::exists(at.managed() / "build-Ab3xY9" / "f"));
    }
}

TEST(Leftovers, TheRecordNamesEveryManagedFolderToSweep) {
    BuildLocation at;
    const fs::path other = at.base() / "Other";
    fs::create_directories(other);
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(other)));
    const fs::path preferred = at.base() / "Preferred";
    fs::create_directories(preferred);
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(preferred)));
    for (const fs::path& location : {at.location(), other, preferred})
        write_bytes(managed_folder_of(location) / "uninstall-Ab3xY9" / "game" / "f", "x");

    Installed entry = at.make_build("1.0.0", std::nullopt, "/exports/1.0.0");
    Installed elsewhere = entry;
    elsewhere.parent = other;
    elsewhere.build = managed_folder_of(other) / "1.0.0";
    Library library = testing::activated({entry, elsewhere});
    library.preferred_parent = preferred;
    at.save(library);

    remove_leftovers(at.record());
    for (const fs::path& location : {at.location(), other, preferred}) {
        SCOPED_TRACE(location.string());
        EXPECT_FALSE(fs::exists(managed_folder_of(location) / "uninstall-Ab3xY9"));
    }
    EXPECT_TRUE(fs::exists(entry.build / "Ulvenard.exe"));
}

} // namespace
} // namespace ulvenard::install
