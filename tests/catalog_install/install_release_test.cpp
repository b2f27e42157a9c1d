// Installing catalog releases end to end: a private preview catalog file whose packages a loopback relay
// serves, the system curl fetching them, the stand-in butler rebuilding them, and install.json and the
// managed folder read back afterwards.

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "framework/testing.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/game.hpp"
#include "install/journal/journal.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/play.hpp"
#include "install/record.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "official/install_release.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include "support/drives.hpp"
#include "support/loopback_relay.hpp"
#include "support/root.hpp"
#include "support/stand_in_butler.hpp"
#include "support/tls_server.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ulvenard::official {
namespace {

namespace fs = std::filesystem;
using install::Installed;
using install::InstallMethod;
using install::InstallOutcome;
using install::Library;
using install::testing::names_in;
using install::testing::read_bytes;
using install::testing::write_bytes;

const fs::path STAND_IN = STAND_IN_BUTLER_PATH;

using Files = std::map<std::string, std::string>;

// The export as its build tool leaves it: the game executable with its executable bit.
void write_files(const fs::path& folder, const Files& files) {
    // Creates the folder even for an empty map, so a build with no files is still a folder that
    // can be diffed.
    fs::create_directories(folder);
    for (const auto& [relative, content] : files) {
        write_bytes(folder / relative, content);
        // Only the executable gets 0755, so the tests that later check its mode see whether the
        // install kept that bit.
        if (relative == "Ulvenard.exe")
            fs::permissions(folder / relative, fs::perms(0755));
    }
}

unsigned mode_of(const fs::path& path) {
    // symlink_status reports a link's own mode; the mask keeps the permission, setuid, setgid and
    // sticky bits and drops any other bits of the value.
    return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777;
}

// The stand-in game notes the folder it was started in, in the file this variable names.
constexpr const char* PLAYED_AT_VARIABLE = "ULVENARD_TEST_PLAYED_AT";

// A complete Windows export of `version`; the large pack file is the same in every version, so an
// update patch between two of them is much smaller than a full build. The executable is a script that
// stands in for the game.
Files game_files(const std::string& version) {
    // The script writes its working folder into the file named by the variable, which is how tests
    // learn where a started build ran; the version in its comment line makes each version's
    // executable differ. The 20000-byte pack is the same in every version.
    return {{"Ulvenard.exe",
             "#!/bin/sh\n# game " + version + "\npwd > \"$" + std::string(PLAYED_AT_VARIABLE) + "\"\n"},
            {"Ulvenard.pck", std::string(20000, 'p')},
            {"ulvenard_eos.dll", "eos"},
            {"EOSSDK-Win64-Shipping.dll", "sdk"},
            {"data/notes.txt", "notes of " + version}};
}

// Serves `content` through the relay under its digest with `extension` and gives its catalog entry.
install::Artifact serve(testing::LoopbackRelay& relay, const std::string& content,
                        std::string_view extension) {
    // The relay's URL, the byte count and the SHA-256 hex digest make up the Artifact that the
    // install downloads and checks against.
    return {relay.serve(content, "." + std::string(extension)), content.size(), sha256_hex(content)};
}

// One progress callback as recorded: the label, the bytes so far, and the total when it is known.
struct Report {
    std::string label;
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
};

// A release as the catalog file writes it, with the files the package rebuilds.
struct CatalogEntry {
    std::string version;
    install::Package full;
    std::optional<std::pair<std::string, install::Package>> delta; // from, package
};

// Produces the object the catalog expects for one file, url, bytes and sha256, by joining strings.
std::string artifact_json(const install::Artifact& artifact) {
    return R"({"url":")" + artifact.url + R"(","bytes":)" + std::to_string(artifact.bytes) +
           R"(,"sha256":")" + artifact.sha256 + R"("})";
}

// Yields the two members of a full or delta object without braces; the caller wraps them.
std::string package_json(const install::Package& package) {
    return R"("patch":)" + artifact_json(package.patch) + R"(,"signature":)" +
           artifact_json(package.signature);
}

class CatalogInstall : public ::testing::Test {
public:
    void SetUp() override {
        testing::clear_stand_in_butler_variables();
        fs::create_directories(m_location);
        fs::create_directories(m_base / "empty");
    }
    void TearDown() override { testing::clear_stand_in_butler_variables(); }

    // A patch from `old_files` (none: an empty folder) to `new_files`, made by the stand-in and served.
    install::Package make_package(const std::optional<Files>& old_files, const Files& new_files) {
        // A fresh numbered work folder for each package, so packages made in one test never share
        // files.
        const fs::path work = m_base / ("made-" + std::to_string(m_made++));
        // A full package diffs from the shared empty folder, which is never written into.
        const fs::path old_build = old_files ? work / "old" : m_base / "empty";
        if (old_files)
            write_files(old_build, *old_files);
        write_files(work / "new", new_files);
        // Folders are made 0555 before the diff so the patch records that mode, then made writable
        // again so remove_all below can delete them.
        for (const std::string& folder : m_read_only_folders)
            fs::permissions(work / "new" / folder, fs::perms(0555));
        auto made = install::run_butler(
            {STAND_IN, {"diff", old_build.string(), (work / "new").string(), (work / "p").string()}});
        for (const std::string& folder : m_read_only_folders)
            fs::permissions(work / "new" / folder, fs::perms(0755));
        if (!made)
            throw std::runtime_error(made.error());
        install::Package package{serve(m_relay, read_bytes(work / "p"), PATCH_EXTENSION),
                                 serve(m_relay, read_bytes(work / "p.sig"), SIGNATURE_EXTENSION)};
        fs::remove_all(work);
        return package;
    }

    CatalogEntry release(const std::string& version, std::optional<std::string> from = std::nullopt) {
        // Every release gets a full package. With `from` it also gets an update patch from that
        // version's files to this one's.
        CatalogEntry entry{version, make_package(std::nullopt, game_files(version)), std::nullopt};
        if (from)
            entry.delta = std::pair{*from, make_package(game_files(*from), game_files(version))};
        return entry;
    }

    // Writes the private catalog file; it lists the releases in any order.
    fs::path write_catalog(const std::vector<CatalogEntry>& releases,
                           const std::string& name = "catalog.json") {
        // Entries are joined in the given order, so a test can check that the newest release is
        // chosen whatever the order.
        std::string text = R"({"schema":1,"releases":[)";
        for (std::size_t i = 0; i < releases.size(); ++i) {
            const CatalogEntry& entry = releases[i];
            // The comma goes before each entry after the first; an empty list gives
            // {"schema":1,"releases":[]}.
            text += (i ? "," : "") + std::string(R"({"version":")") + entry.version + R"(","full":{)" +
                    package_json(entry.full) + "}";
            if (entry.delta)
                text += R"(,"delta":{"from":")" + entry.delta->first + R"(",)" +
                        package_json(entry.delta->second) + "}";
            text += "}";
        }
        text += "]}";
        // Separate names let one test keep several catalogs side by side under m_base.
        const fs::path path = m_base / name;
        write_bytes(path, text);
        return path;
    }

    install::ProgressSink sink() {
        // Downloads may report from other threads, so each report is appended under the mutex.
        return [this](const install::DownloadProgress& progress) {
            std::lock_guard lock(m_reports_mutex);
            m_reports.push_back({std::string(progress.label), progress.bytes, progress.total});
        };
    }
    // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
    std::vector<Report> reports() {
        std::lock_guard lock(m_reports_mutex);
        return m_reports;
    }

    // Both lambdas read the members on each call, so a test can change m_butler, m_butler_error or
    // m_record_error after setup and the next download sees the change.
    CommandPaths paths() const {
        return {[this]() -> Result<fs::path> {
                    if (m_butler_error)
                        return fail(*m_butler_error);
                    return m_butler;
                },
                [this]() -> Result<fs::path> {
                    if (m_record_error)
                        return fail(*m_record_error);
                    return m_record;
                }};
    }

    // A given version string is parsed before the call; the parent folder defaults to m_location,
    // and repair is off unless asked.
    Result<InstallOutcome> download(std::optional<fs::path> catalog, std::optional<std::string> version,
                                    std::optional<fs::path> parent = std::nullopt, bool repair = false) {
        std::optional<core::Version> parsed;
        if (version)
            parsed = core::Version::parse(*version).value();
        // Each call passes the fixture's game, catalogs and downloader, the path lookups and a
        // sink that records progress.
        return download_release(m_game, m_catalogs, m_downloader, paths(), sink(),
                                {std::move(catalog), std::move(parsed), parent.value_or(m_location), repair});
    }

    // Reads install.json as it is on disk at the moment of the call; .value() expects it to exist
    // and parse.
    Library library() const { return install::read_library(m_record).value(); }

    // Looks up the library entry whose build folder is the named one under the managed folder of
    // location, comparing paths with paths_equal rather than ==.
    const Installed* entry_for(const Library& found, const std::string& build_name,
                               std::optional<fs::path> location = std::nullopt) const {
        const fs::path build = install::managed_folder_of(location.value_or(m_location)) / build_name;
        for (const Installed& entry : found.versions) {
            if (paths_equal(entry.build, build))
                return &entry;
        }
        return nullptr;
    }

    // Damages one recorded file of a build so that only the full check notices (same size).
    void damage(const std::string& build_name, std::optional<fs::path> location = std::nullopt) {
        // Flips the first byte of the executable: anything but 'x' becomes 'x' and 'x' becomes
        // 'y'. The script starts with '#', so a first damage gives 'x!/bin/sh' and a second gives
        // 'y!/bin/sh'; the size never changes.
        const fs::path file =
            install::managed_folder_of(location.value_or(m_location)) / build_name / "Ulvenard.exe";
        std::string content = read_bytes(file);
        content[0] = content[0] == 'x' ? 'y' : 'x';
        write_bytes(file, content);
    }

    // Each fixture gets its own temporary root. m_base is its canonical form, so the paths the
    // install records compare equal to the ones tests build.
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "catalog-install-").value();
    fs::path m_base = fs::canonical(m_root.path());
    fs::path m_location = m_base / "Games";
    // The launcher's managed folder for this location; builds land here as "<version>", or as
    // "<version> (2)" when that name is taken.
    fs::path m_managed = install::managed_folder_of(m_location);
    fs::path m_record = m_base / "data" / "install.json";
    // Tests point this at a missing file to show that butler is not needed or not found.
    fs::path m_butler = STAND_IN;
    // When set, paths() fails with this text instead of returning the butler path.
    std::optional<std::string> m_butler_error;
    // When set, paths() fails with this text instead of returning the record path.
    std::optional<std::string> m_record_error;
    testing::LoopbackRelay m_relay;
    install::Downloader m_downloader;
    // Tests that use the official service replace these with catalogs built from its settings.
    ReleaseCatalogs m_catalogs{built_in_catalog_settings(), install::Downloader()};
    install::Game m_game;
    // Counter that names each make_package work folder.
    int m_made = 0;
    // Folders of the new builds that the packages made from now on record as read-only.
    std::vector<std::string> m_read_only_folders;
    std::mutex m_reports_mutex;
    std::vector<Report> m_reports; // guarded by m_reports_mutex
};

TEST_F(CatalogInstall, ChosenVersionIsDownloadedRebuiltAndRecorded) {
    const CatalogEntry wanted = release("1.1.0");
    const fs::path catalog = write_catalog({release("1.0.0"), wanted});

    auto outcome = download(catalog, "1.1.0");
    ASSERT_TRUE(outcome) << outcome.error();
    // The expected outcome has zero update-patch bytes and the full package's patch and signature
    // together.
    const std::uint64_t full_total = wanted.full.patch.bytes + wanted.full.signature.bytes;
    EXPECT_EQ(*outcome, (InstallOutcome{InstallMethod::Download, 0, full_total}));

    const Library found = library();
    ASSERT_EQ(found.versions.size(), 1u);
    const Installed& entry = found.versions[0];
    EXPECT_EQ(entry.source, catalog);
    EXPECT_EQ(entry.parent, m_location);
    EXPECT_EQ(entry.build, m_managed / "1.1.0");
    EXPECT_EQ(entry.version, core::Version::parse("1.1.0").value());
    EXPECT_EQ(entry.archive, std::nullopt);
    EXPECT_EQ(entry.download_id, wanted.full.signature.sha256);
    EXPECT_FALSE(entry.rolling);
    EXPECT_EQ(entry.executable, "Ulvenard.exe");
    // The record lists one file more than the export, override.cfg, which the install adds and
    // keeps last.
    ASSERT_EQ(entry.files.size(), game_files("1.1.0").size() + 1);
    EXPECT_EQ(entry.files.back().relative, "override.cfg");
    EXPECT_TRUE(install::verify_installation(entry, install::WithHashes::Yes));
    ASSERT_TRUE(found.current);
    EXPECT_EQ(*found.current, entry);
    EXPECT_EQ(found.preferred_parent, m_location);

    EXPECT_EQ(read_bytes(entry.build / "data/notes.txt"), "notes of 1.1.0");
    // Neither the download folder nor the staging folder is left behind.
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.1.0"}));

    // Progress begins with the download label and the full total, and ends with the installing
    // step.
    const std::vector<Report> seen = reports();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().label, install::DOWNLOADING_FILES_LABEL);
    EXPECT_EQ(seen.front().total, full_total);
    EXPECT_EQ(seen.back().label, install::INSTALLING_LABEL);
}

TEST_F(CatalogInstall, IntactCopyIsReusedWithoutButlerAndTakesTheCatalogUsedNow) {
    const CatalogEntry wanted = release("1.1.0");
    const fs::path first = write_catalog({wanted}, "first.json");
    const fs::path second = write_catalog({wanted}, "second.json");
    ASSERT_TRUE(download(first, "1.1.0"));
    // Request count after the first install; reusing the copy must not raise it.
    const int requests = m_relay.requests();

    // Points butler at a file that does not exist, so a successful reuse shows that butler was
    // never run.
    m_butler = m_base / "no-butler";
    m_reports.clear();
    auto outcome = download(second, "1.1.0");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (InstallOutcome{InstallMethod::Cached, 0,
                                        wanted.full.patch.bytes + wanted.full.signature.bytes}));
    EXPECT_EQ(m_relay.requests(), requests);
    EXPECT_TRUE(reports().empty());
    const Library found = library();
    ASSERT_EQ(found.versions.size(), 1u);
    EXPECT_EQ(found.versions[0].build, m_managed / "1.1.0");
    // The reused entry takes the catalog of this request as its source, not the one it was
    // installed from.
    EXPECT_EQ(found.versions[0].source, second);

    // A damaged copy is not reused; without the patch tool nothing is downloaded then.
    damage("1.1.0");
    // With the copy damaged the install needs butler, finds none, and fails before sending any
    // request.
    auto refused = download(second, "1.1.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UPDATE_COMPONENT_MISSING);
    EXPECT_EQ(m_relay.requests(), requests);
}

TEST_F(CatalogInstall, RepairDownloadsTheFullBuildAgainIntoANewFolder) {
    const CatalogEntry wanted = release("1.1.0", "1.0.0");
    const fs::path catalog = write_catalog({release("1.0.0"), wanted});
    ASSERT_TRUE(download(catalog, "1.0.0"));
    ASSERT_TRUE(download(catalog, "1.1.0"));

    // With repair, an intact 1.1.0 is not reused: the full build is downloaded into a new folder
    // "1.1.0 (2)", and no update patch is used (zero patch bytes).
    auto outcome = download(catalog, "1.1.0", std::nullopt, true);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->method, InstallMethod::Download);
    EXPECT_EQ(outcome->patch_bytes, 0u);
    const Library found = library();
    ASSERT_TRUE(found.current);
    EXPECT_EQ(found.current->build, m_managed / "1.1.0 (2)");

    // Of two intact copies the most recently activated one is reused, the older one once it is damaged.
    auto newest = download(catalog, "1.1.0");
    ASSERT_TRUE(newest) << newest.error();
    EXPECT_EQ(newest->method, InstallMethod::Cached);
    EXPECT_EQ(library().current->build, m_managed / "1.1.0 (2)");
    damage("1.1.0 (2)");
    auto older = download(catalog, "1.1.0");
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(older->method, InstallMethod::Cached);
    EXPECT_EQ(library().current->build, m_managed / "1.1.0");
    // Three entries, 1.0.0, 1.1.0 and 1.1.0 (2): reusing a copy never removes another one.
    EXPECT_EQ(library().versions.size(), 3u);
}

TEST_F(CatalogInstall, ReadOnlyFoldersGoWithTheirBuildWhenItIsReplacedRepairedOrUninstalled) {
    // The patch tool restores the folder modes a package records. For a player who is not root nothing in
    // a 0555 folder can be deleted until its owner has write permission on it again, so this tells only
    // when run as such a player.
    m_read_only_folders = {"data"};
    const std::vector<std::string> only_marker{".ulvenard-launcher"};
    const fs::path older = write_catalog({release("1.0.0")}, "older.json");
    auto first = download(older, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    // The installed data folder keeps the 0555 the package recorded.
    EXPECT_EQ(mode_of(m_managed / "1.0.0" / "data"), 0555u);

    // A rebuild that fails after the patch tool wrote its folders leaves no staging folder.
    const fs::path newer = write_catalog({release("1.0.0"), release("1.1.0")}, "newer.json");
    ::setenv("STAND_IN_BUTLER_CORRUPT", "1", 1);
    EXPECT_FALSE(download(newer, std::nullopt));
    ::unsetenv("STAND_IN_BUTLER_CORRUPT");
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.0.0"}));

    // The rolling update deletes the build it replaces.
    auto updated = download(newer, std::nullopt);
    ASSERT_TRUE(updated) << updated.error();
    const fs::path build = m_managed / "1.1.0";
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.1.0"}));
    EXPECT_EQ(mode_of(build / "data"), 0555u);

    // A repair clears the old files once the fresh build is in place.
    damage("1.1.0");
    // Repair is given the release's full package from the catalog it was installed from, never the
    // update patch.
    const install::RepairSources sources{STAND_IN, m_downloader,
                                         [this](const std::optional<fs::path>& catalog,
                                                const core::Version& version) -> Result<install::Package> {
                                             auto found = m_catalogs.find_catalog_release(catalog, version);
                                             if (!found)
                                                 return fail(std::move(found.error()));
                                             return std::move(found->release.full);
                                         },
                                         sink()};
    // Comparing with Result<void>() checks for success and prints the error text if the step
    // fails.
    ASSERT_EQ(install::repair_installation(m_record, build, sources), Result<void>());
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.1.0"}));
    EXPECT_EQ(mode_of(build / "data"), 0555u);

    // Uninstalling has to remove the 0555 data folder too, which leaves only the marker.
    ASSERT_EQ(install::uninstall_installation(m_record, build), Result<void>());
    EXPECT_EQ(names_in(m_managed), only_marker);
    // What the next start sweeps finds nothing left to remove.
    install::remove_leftovers(m_record);
    EXPECT_EQ(names_in(m_managed), only_marker);
    EXPECT_TRUE(library().versions.empty());
}

// The command's work as the launcher calls it: Game from the handle, the record below the user's data
// folder, butler beside the running program (which here has none beside it).
TEST_F(CatalogInstall, CommandTakesItsStateAndPathsFromTheApplication) {
    const fs::path data = m_base / "xdg-data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    m_record = data / "com.ulvenard.launcher" / "install.json";
    const fs::path catalog = write_catalog({release("1.0.0"), release("1.1.0")});
    ASSERT_TRUE(download(catalog, "1.0.0"));
    const int requests = m_relay.requests();

    framework::RecordingEmitter events;
    auto app = framework::AppHandle::create(
        {"com.ulvenard.launcher", "0.4.3-alpha"}, [](std::function<void()>) {}, events.emitter());
    auto game = std::make_shared<install::Game>();
    ASSERT_TRUE(app.manage(game));
    // Requests go through the application handle, which supplies the game, the record and butler's
    // path itself, so m_butler plays no part.
    const auto request = [&](const std::string& version) {
        return download_release(app, m_catalogs, m_downloader,
                                {catalog, core::Version::parse(version).value(), m_location, false});
    };

    auto cached = request("1.0.0");
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->method, InstallMethod::Cached);
    // 1.1.0 needs a rebuild, and no butler sits beside the test program, so it fails before any
    // request.
    auto missing = request("1.1.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), UPDATE_COMPONENT_MISSING);
    EXPECT_EQ(m_relay.requests(), requests);
    EXPECT_TRUE(events.events().empty());

    // Holding the game's operation makes the next request refuse with OPERATION_ACTIVE, even for a
    // copy that could be reused.
    auto held = game->take_operation(install::LockMode::Try);
    ASSERT_TRUE(held);
    auto refused = request("1.0.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), install::OPERATION_ACTIVE);
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CatalogInstall, UpdatePatchIsAppliedOverAnIntactBaseReleaseOrReplacedByTheFullBuild) {
    struct Case {
        std::string name;
        // The release 1.1.0 as the catalog lists it.
        std::function<CatalogEntry(CatalogInstall&)> make;
        std::function<void(CatalogInstall&, const CatalogEntry&)> before;
        bool patched;
        // The update patch is as large as the full build, so saves nothing.
        bool as_large_as_the_full_build = false;
    };
    // regular lists 1.1.0 with an update patch from 1.0.0.
    const auto regular = [](CatalogInstall& t) { return t.release("1.1.0", "1.0.0"); };
    const auto nothing = [](CatalogInstall&, const CatalogEntry&) {};
    const std::vector<Case> cases = {
        {"intact base", regular, nothing, true},
        {"damaged base", regular, [](CatalogInstall& t, const CatalogEntry&) { t.damage("1.0.0"); }, false},
        {"patch not served", regular,
         [](CatalogInstall& t, const CatalogEntry& wanted) {
             // Withdrawing the patch's URL makes its download fail, so the install falls back to
             // the full build.
             t.m_relay.withdraw(wanted.delta->second.patch.url);
         },
         false},
        // Made against another build than the base release, so butler's check of the result fails.
        {"patch does not fit the base",
         [](CatalogInstall& t) {
             CatalogEntry entry = t.release("1.1.0");
             Files other = game_files("1.1.0");
             other["Ulvenard.exe"] = "another base";
             // The patch rebuilds 1.1.0 from a folder whose executable differs from the real
             // 1.0.0, so applying it to the installed base fails butler's check.
             entry.delta = std::pair{std::string("1.0.0"), t.make_package(other, game_files("1.1.0"))};
             return entry;
         },
         nothing, false},
        {"patch as large as the full build",
         [](CatalogInstall& t) {
             CatalogEntry entry = t.release("1.1.0");
             // The delta reuses the full package, so the two sizes are equal and the install takes
             // the full build.
             entry.delta = std::pair{std::string("1.0.0"), entry.full};
             return entry;
         },
         nothing, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new temporary root and every path derived from it, as the fixture sets
        // them up, so no case sees another case's builds or record.
        m_root = TempFolder::create(platform::temp_folder(), "catalog-install-").value();
        m_base = fs::canonical(m_root.path());
        m_location = m_base / "Games";
        m_managed = install::managed_folder_of(m_location);
        m_record = m_base / "data" / "install.json";
        fs::create_directories(m_location);
        fs::create_directories(m_base / "empty");

        const CatalogEntry wanted = c.make(*this);
        const std::uint64_t full_total = wanted.full.patch.bytes + wanted.full.signature.bytes;
        const std::uint64_t delta_total =
            wanted.delta->second.patch.bytes + wanted.delta->second.signature.bytes;
        // Checks the case's premise: a real update patch is smaller than the full build because
        // the 20000-byte pack does not change between versions.
        if (c.as_large_as_the_full_build)
            ASSERT_EQ(delta_total, full_total);
        else
            ASSERT_LT(delta_total, full_total);
        const fs::path catalog = write_catalog({release("1.0.0"), wanted});
        ASSERT_TRUE(download(catalog, "1.0.0"));
        // The case's change runs after the base is installed: damage it, withdraw the patch, or do
        // nothing.
        c.before(*this, wanted);
        {
            std::lock_guard lock(m_reports_mutex);
            // Progress from the base install is dropped, so only this download's reports are
            // checked.
            m_reports.clear();
        }

        auto outcome = download(catalog, "1.1.0");
        ASSERT_TRUE(outcome) << outcome.error();
        // A patched install reports the patch bytes and the full total; each fallback reports zero
        // patch bytes.
        const InstallOutcome expected =
            c.patched ? InstallOutcome{InstallMethod::DownloadPatch, delta_total, full_total}
                      : InstallOutcome{InstallMethod::Download, 0, full_total};
        EXPECT_EQ(*outcome, expected);
        const std::vector<Report> seen = reports();
        ASSERT_FALSE(seen.empty());
        if (c.patched) {
            EXPECT_EQ(seen.front().label, install::DOWNLOADING_UPDATE_LABEL);
            EXPECT_EQ(seen.front().total, delta_total);
        } else {
            // A fallback may first report the update attempt, so only the last report is checked.
            EXPECT_EQ(seen.back().label, install::INSTALLING_LABEL);
        }
        const Library found = library();
        ASSERT_TRUE(found.current);
        EXPECT_EQ(found.current->build, m_managed / "1.1.0");
        EXPECT_EQ(found.current->download_id, wanted.full.signature.sha256);
        EXPECT_TRUE(install::verify_installation(*found.current, install::WithHashes::Yes));
        EXPECT_EQ(read_bytes(found.current->build / "data/notes.txt"), "notes of 1.1.0");
        // 1.0.0 stays beside 1.1.0: a chosen version is installed next to the base, not in its
        // place.
        EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.0.0", "1.1.0"}));
    }
}

// A download folder that a launcher killed mid-download left behind, with its journal note, is cleared by
// the next install; a player's folder of the same shape without one stays.
TEST_F(CatalogInstall, AStaleDownloadFolderIsGoneAfterAnInstall) {
    const fs::path catalog = write_catalog({release("1.0.0"), release("1.1.0")});
    ASSERT_TRUE(download(catalog, "1.0.0"));
    // A download-shaped folder holding a partial file, plus a journal note naming it, as a
    // launcher killed mid-download leaves them.
    write_bytes(m_managed / ".tmpQ7x2Lm" / "partial.pwr", "partial");
    install::JournalNote note;
    note.name = ".tmpQ7x2Lm";
    note.managed = m_managed;
    write_bytes(install::journal_of(m_record, m_managed) / note.name, install::journal_note_text(note));
    // Same name shape but no journal note, so it counts as the player's folder and has to survive.
    write_bytes(m_managed / ".tmpsaves1" / "save.dat", "mine");

    auto outcome = download(catalog, "1.1.0");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(names_in(m_managed),
              (std::vector<std::string>{".tmpsaves1", ".ulvenard-launcher", "1.0.0", "1.1.0"}));
    EXPECT_EQ(read_bytes(m_managed / ".tmpsaves1" / "save.dat"), "mine");
}

TEST_F(CatalogInstall, NewestReleaseBecomesTheRollingInstallationAndReplacesThePreviousOne) {
    const fs::path older = write_catalog({release("1.0.0")}, "older.json");
    auto first = download(older, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->method, InstallMethod::Download);
    ASSERT_EQ(library().versions.size(), 1u);
    // A request without a version marks the installation as rolling.
    EXPECT_TRUE(library().versions[0].rolling);

    // The catalog lists its releases in any order; the newest one is installed. repair does nothing here.
    const CatalogEntry newest = release("1.2.0");
    const fs::path newer = write_catalog({release("1.0.0"), newest, release("1.1.0")}, "newer.json");
    // With repair and a newer release available, the newer build is downloaded anyway, so repair
    // changes nothing.
    auto second = download(newer, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->method, InstallMethod::Download);
    const Library found = library();
    ASSERT_EQ(found.versions.size(), 1u);
    EXPECT_EQ(found.versions[0].build, m_managed / "1.2.0");
    EXPECT_TRUE(found.versions[0].rolling);
    EXPECT_EQ(found.versions[0].download_id, newest.full.signature.sha256);
    // The 1.0.0 folder is gone because the rolling update replaced it.
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.2.0"}));

    // Asked again, the intact rolling copy is reused, even with repair asked.
    auto third = download(newer, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->method, InstallMethod::Cached);
}

TEST_F(CatalogInstall, WhichCopiesAreReusedFromAnotherInstallLocation) {
    const fs::path catalog = write_catalog({release("1.0.0"), release("1.1.0")});
    const fs::path elsewhere = m_base / "Elsewhere";
    // After these two calls Elsewhere holds 1.0.0 as a chosen copy and 1.1.0 as the rolling newest
    // one.
    ASSERT_TRUE(download(catalog, "1.0.0", elsewhere));
    ASSERT_TRUE(download(catalog, std::nullopt, elsewhere));

    struct Case {
        std::string name;
        std::optional<std::string> version;
        InstallMethod expected;
    };
    const std::vector<Case> cases = {
        // A chosen version is reused from another location only when that copy is the rolling one.
        {"chosen, non-rolling copy elsewhere", "1.0.0", InstallMethod::Download},
        {"chosen, rolling copy elsewhere", "1.1.0", InstallMethod::Cached},
        {"newest release, any location", std::nullopt, InstallMethod::Cached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks for a new location named after it, so none of them finds a copy in its
        // own location.
        auto outcome = download(catalog, c.version, m_base / ("Here-" + c.name));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->method, c.expected);
        // Even a reused copy from elsewhere first makes the requested location ready.
        EXPECT_TRUE(install::has_install_marker(install::read_install_marker(
            install::managed_folder_of(m_base / ("Here-" + c.name)) / install::MARKER_FILE_NAME)));
    }
    // A chosen version reuses the rolling copy as a non-rolling one; the newest-release request that
    // reuses it afterwards keeps that flag.
    const Library found = library();
    ASSERT_TRUE(found.current);
    EXPECT_EQ(found.current->build, install::managed_folder_of(elsewhere) / "1.1.0");
    EXPECT_FALSE(found.current->rolling);
}

TEST_F(CatalogInstall, ACopyWithoutADownloadIdIsNeverReused) {
    const CatalogEntry wanted = release("1.1.0");
    const fs::path catalog = write_catalog({wanted});
    ASSERT_TRUE(download(catalog, "1.1.0"));
    Library edited = library();
    // Drops download_id and makes the entry current, so that field alone keeps the intact copy
    // from being reused.
    edited.versions[0].download_id.reset();
    edited.current = edited.versions[0];
    ASSERT_TRUE(install::save_library(m_record, edited));

    auto outcome = download(catalog, "1.1.0");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->method, InstallMethod::Download);
    // "(2)" shows that the old folder was kept and a fresh build was downloaded beside it.
    EXPECT_EQ(library().current->build, m_managed / "1.1.0 (2)");
}

TEST_F(CatalogInstall, RefusalsBeforeAnythingIsReadOrWritten) {
    const fs::path catalog = write_catalog({release("1.1.0")});
    struct Case {
        std::string name;
        std::function<std::optional<std::function<void()>>(CatalogInstall&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"operation under way",
         [](CatalogInstall& t) -> std::optional<std::function<void()>> {
             // shared_ptr lets the returned undo function release the held operation after the
             // download has been refused.
             auto held = std::make_shared<install::Game::Operation>(
                 t.m_game.take_operation(install::LockMode::Try).value());
             return [held]() mutable { held.reset(); };
         },
         std::string(install::OPERATION_ACTIVE)},
        {"game running",
         [](CatalogInstall& t) -> std::optional<std::function<void()>> {
             platform::SpawnOptions options;
             options.program = "/bin/sh";
             // A shell waiting for one line of input stands in for a running game until its input
             // closes.
             options.arguments = {"-c", "read line"};
             options.stdin_mode = platform::Stdio::Pipe;
             auto child = platform::Child::spawn(options).value();
             auto input = std::make_shared<platform::UniqueFd>(child.take_stdin());
             {
                 auto operation = t.m_game.take_operation(install::LockMode::Try).value();
                 EXPECT_TRUE(t.m_game.track_game_process(operation, std::move(child)));
             }
             return [input, &t] {
                 input->reset();
                 // The stand-in game ends once its input is closed; wait for the check to see it.
                 while (install::is_game_running(t.m_game).value_or(true))
                     std::this_thread::yield();
             };
         },
         std::string(install::CLOSE_BEFORE_SWITCHING)},
        {"no executable path",
         [](CatalogInstall& t) -> std::optional<std::function<void()>> {
             t.m_butler_error = "No such file or directory";
             return std::nullopt;
         },
         "No such file or directory"},
        {"no record path",
         [](CatalogInstall& t) -> std::optional<std::function<void()>> {
             t.m_record_error = "unknown path";
             return std::nullopt;
         },
         "unknown path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_butler_error.reset();
        m_record_error.reset();
        // The undo runs before the assertions, so a failed assertion cannot leave an operation
        // held or a child running.
        auto undo = c.arrange(*this);
        auto outcome = download(catalog, "1.1.0");
        if (undo)
            (*undo)();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        // Every refusal happens before any request is sent and before the managed folder or the
        // record exists.
        EXPECT_EQ(m_relay.requests(), 0);
        EXPECT_FALSE(fs::exists(m_managed));
        EXPECT_FALSE(fs::exists(m_record));
    }
    // With the errors cleared the same download succeeds, which shows each case failed only for
    // its arranged reason.
    m_butler_error.reset();
    m_record_error.reset();
    EXPECT_TRUE(download(catalog, "1.1.0"));
}

TEST_F(CatalogInstall, FailuresLeaveTheRecordAndTheManagedFolderAsTheyWere) {
    const CatalogEntry installed = release("1.0.0");
    CatalogEntry withdrawn = release("1.1.0");
    // A build without its pack file is no complete export.
    Files incomplete = game_files("1.2.0");
    incomplete.erase("Ulvenard.pck");
    CatalogEntry broken{"1.2.0", make_package(std::nullopt, incomplete), std::nullopt};
    const fs::path catalog = write_catalog({installed, withdrawn, broken});
    // Validation refuses a catalog without releases before the install sees it, and one whose size is
    // written "-0", which no unsigned number is.
    const fs::path empty = write_catalog({}, "empty.json");
    std::string signed_zero = read_bytes(catalog);
    const std::string first_size = R"("bytes":)" + std::to_string(installed.full.patch.bytes);
    // Replaces the first release's patch size with -0. find returns the first "bytes": in the
    // text, which belongs to that patch.
    signed_zero.replace(signed_zero.find(first_size), first_size.size(), R"("bytes":-0)");
    const fs::path negative_zero = m_base / "negative-zero.json";
    write_bytes(negative_zero, signed_zero);
    // The column is the offset of "bytes":-0 plus its 10 characters. For example, at offset 100
    // the text fills 1-based columns 101 to 110, so column 110 points at the 0.
    const std::string negative_zero_refused =
        std::string(INVALID_CATALOG) +
        " invalid value: integer -0, expected an unsigned 64-bit integer at line 1 column " +
        std::to_string(signed_zero.find(R"("bytes":-0)") + 10);
    ASSERT_TRUE(download(catalog, "1.0.0"));
    // Only the full patch of 1.1.0 is withdrawn; its signature is still served.
    m_relay.withdraw(withdrawn.full.patch.url);
    // The record after the one good install; every failing case has to leave it equal.
    const Library before = library();

    struct Case {
        std::string name;
        fs::path catalog;
        std::optional<std::string> version;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"release not listed", catalog, "1.0.0+other", std::string(RELEASE_MISSING)},
        {"catalog without releases", empty, std::nullopt, std::string(INVALID_CATALOG)},
        {"size written -0", negative_zero, "1.0.0", negative_zero_refused},
        {"package not served", catalog, "1.1.0", std::string(install::PREVIEW_DOWNLOAD_FAILED)},
        {"rebuilt folder incomplete", catalog, "1.2.0",
         "Select the folder containing the Windows executable and its matching PCK."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = download(c.catalog, c.version);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        EXPECT_EQ(library(), before);
        EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.0.0"}));
    }
}

// The maker's download service on loopback HTTPS: a signed envelope at windows-x64/catalog.json and the
// release files below windows-x64/, trusted by curl through a certificate made here.
class OfficialService {
public:
    // Members are built in declaration order, so the certificate files exist before m_server loads
    // them.
    explicit OfficialService(const fs::path& folder)
        : m_certificate(testing::make_test_certificate(folder)), m_server(m_certificate) {
        // sodium_init must succeed before any signing call; each service makes a fresh Ed25519 key
        // pair.
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium did not start");
        crypto_sign_keypair(m_public_key, m_secret_key);
        // curl trusts the test's certificate and talks to the loopback server directly.
        ::setenv("CURL_CA_BUNDLE", m_certificate.authority.c_str(), 1);
        // Proxy variables are cleared so curl does not route loopback requests through a proxy.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        // Every GET below /windows-x64/ is answered from m_files by the rest of the path; an
        // unknown name gets 404.
        m_server.server().Get(R"(/windows-x64/(.+))",
                              [this](const httplib::Request& request, httplib::Response& response) {
                                  // The handler runs on server threads while the test thread adds
                                  // files, hence the lock.
                                  std::lock_guard lock(m_mutex);
                                  auto file = m_files.find(request.matches[1]);
                                  if (file == m_files.end()) {
                                      response.status = 404;
                                      return;
                                  }
                                  response.set_content(file->second, "application/octet-stream");
                              });
        m_server.start();
    }
    ~OfficialService() { ::unsetenv("CURL_CA_BUNDLE"); }

    OfficialCatalogSettings settings() const {
        // The origin, the public key in hex and the prefix are what the catalog client needs to
        // fetch the envelope and check it.
        return {m_server.origin(), to_hex({m_public_key, sizeof m_public_key}), std::string(PREFIX)};
    }

    // The same file under the service's own address form.
    install::Artifact serve(const std::string& content, std::string_view extension) {
        // Files are named by their SHA-256 and extension, and the returned URL is relative to the
        // origin.
        const std::string name = sha256_hex(content) + "." + std::string(extension);
        std::lock_guard lock(m_mutex);
        m_files[name] = content;
        return {"windows-x64/" + name, content.size(), sha256_hex(content)};
    }

    void publish(const std::string& payload) {
        // The signature covers the prefix followed by the payload. The envelope carries only the
        // payload and the detached signature in hex.
        const std::string message = std::string(PREFIX) + payload;
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), m_secret_key);
        framework::Json envelope = framework::Json::object();
        envelope["payload"] = payload;
        envelope["signature"] = to_hex({signature, sizeof signature});
        std::lock_guard lock(m_mutex);
        m_files["catalog.json"] = envelope.dump();
    }

private:
    // Prepended to the payload before signing, and passed to the client through settings().
    static constexpr std::string_view PREFIX = "Loopback catalog signature line, 39 ch.";
    testing::TestCertificate m_certificate;
    unsigned char m_public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_secret_key[crypto_sign_SECRETKEYBYTES];
    std::mutex m_mutex;
    std::map<std::string, std::string> m_files; // guarded by m_mutex
    // Last, so that it is stopped before the files its handler reads go away.
    testing::TestHttpsServer m_server;
};

TEST_F(CatalogInstall, OfficialReleaseIsInstalledAndAPrivateCopyReusedUnderTheOfficialSource) {
    OfficialService service(m_base);
    // Replaces the fixture's catalogs with ones pointed at this service.
    m_catalogs = ReleaseCatalogs(service.settings(), install::Downloader(), m_base);

    // The same release in a private catalog and in the official one: the same files, two addresses.
    const CatalogEntry preview = release("1.0.0");
    const fs::path private_catalog = write_catalog({preview});
    const CatalogEntry newest = release("1.1.0");
    std::string payload = R"({"schema":1,"releases":[)";
    const auto official_entry = [&](const CatalogEntry& entry, const std::string& content_patch,
                                    const std::string& content_signature) {
        const install::Artifact patch = service.serve(content_patch, PATCH_EXTENSION);
        const install::Artifact signature = service.serve(content_signature, SIGNATURE_EXTENSION);
        return R"({"version":")" + entry.version + R"(","full":{"patch":)" + artifact_json(patch) +
               R"(,"signature":)" + artifact_json(signature) + "}}";
    };
    // The official entries carry the same bytes as the relay's files, so their sha256 values, and
    // so their download ids, match the private releases.
    payload += official_entry(preview, m_relay.content(preview.full.patch.url),
                              m_relay.content(preview.full.signature.url));
    payload += "," + official_entry(newest, m_relay.content(newest.full.patch.url),
                                    m_relay.content(newest.full.signature.url));
    payload += "]}";
    service.publish(payload);

    ASSERT_TRUE(download(private_catalog, "1.0.0"));
    const int relay_requests = m_relay.requests();
    // No catalog path means the official catalog. The private copy of 1.0.0 is reused, and its
    // source becomes OFFICIAL_SOURCE.
    auto cached = download(std::nullopt, "1.0.0");
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->method, InstallMethod::Cached);
    EXPECT_EQ(library().current->source, fs::path(OFFICIAL_SOURCE));
    EXPECT_EQ(library().current->build, m_managed / "1.0.0");

    auto latest = download(std::nullopt, std::nullopt);
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ(latest->method, InstallMethod::Download);
    const Library found = library();
    ASSERT_TRUE(found.current);
    EXPECT_EQ(found.current->source, fs::path(OFFICIAL_SOURCE));
    EXPECT_EQ(found.current->build, m_managed / "1.1.0");
    EXPECT_TRUE(found.current->rolling);
    EXPECT_EQ(found.current->download_id, newest.full.signature.sha256);
    EXPECT_EQ(read_bytes(found.current->build / "data/notes.txt"), "notes of 1.1.0");
    // The relay count is unchanged: the official 1.1.0 came only from the service.
    EXPECT_EQ(m_relay.requests(), relay_requests);
}

// A player's path: the newest release from the signed official catalog, rebuilt by the patch tool, then
// played; damaged and repaired from the same catalog, then played again. The game starts only when every
// path that writes its files keeps the executable's mode.
TEST_F(CatalogInstall, OfficialReleaseStartsAfterInstallAndAfterRepair) {
    OfficialService service(m_base);
    m_catalogs = ReleaseCatalogs(service.settings(), install::Downloader(), m_base);
    const CatalogEntry newest = release("1.1.0");
    const auto official_artifact = [&](const install::Artifact& artifact, std::string_view extension) {
        return artifact_json(service.serve(m_relay.content(artifact.url), extension));
    };
    service.publish(R"({"schema":1,"releases":[{"version":"1.1.0","full":{"patch":)" +
                    official_artifact(newest.full.patch, PATCH_EXTENSION) + R"(,"signature":)" +
                    official_artifact(newest.full.signature, SIGNATURE_EXTENSION) + "}}]}");
    const fs::path played_at = m_base / "played-at";
    ::setenv(PLAYED_AT_VARIABLE, played_at.c_str(), 1);

    // Removes the last note, starts the current build, polls until the game has ended, and returns
    // the folder it ran in or the start error.
    const auto play_and_wait = [&]() -> std::string {
        fs::remove(played_at);
        auto started = install::play_game(m_game, m_record, std::nullopt);
        if (!started)
            return started.error();
        while (install::is_game_running(m_game).value_or(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return read_bytes(played_at);
    };

    auto installed = download(std::nullopt, std::nullopt);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->method, InstallMethod::Download);
    const fs::path build = m_managed / "1.1.0";
    ASSERT_EQ(library().current->build, build);
    // 0755 on the executable and on its folder shows the install kept the executable bit and left
    // the build folder usable.
    EXPECT_EQ(mode_of(build / "Ulvenard.exe"), 0755u);
    EXPECT_EQ(mode_of(build), 0755u);
    // pwd prints the folder followed by a newline, so a match shows the game ran inside the build.
    EXPECT_EQ(play_and_wait(), build.string() + "\n");

    damage("1.1.0");
    const install::RepairSources sources{STAND_IN, m_downloader,
                                         [this](const std::optional<fs::path>& catalog,
                                                const core::Version& version) -> Result<install::Package> {
                                             auto found = m_catalogs.find_catalog_release(catalog, version);
                                             if (!found)
                                                 return fail(std::move(found.error()));
                                             return std::move(found->release.full);
                                         },
                                         sink()};
    // Repair rewrites the damaged executable; the checks below show it kept the 0755 mode.
    ASSERT_EQ(install::repair_installation(m_record, build, sources), Result<void>());
    EXPECT_EQ(mode_of(build / "Ulvenard.exe"), 0755u);
    EXPECT_EQ(mode_of(build), 0755u);
    EXPECT_EQ(play_and_wait(), build.string() + "\n");
    ::unsetenv(PLAYED_AT_VARIABLE);
}

// A location on a drive mounted noexec: the release is refused with a text saying why before anything is
// downloaded, and an export is refused before anything is copied. Only root mounts one.
TEST_F(CatalogInstall, AsRootALocationThatCannotStartProgramsIsRefusedBeforeAnyDownload) {
    ULVENARD_SKIP_UNLESS_ROOT();
    const fs::path drive = m_base / "noexec";
    fs::create_directories(drive);
    // A small tmpfs mounted noexec. Unmount's destructor detaches it on every exit from the test.
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=16m"), 0);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{drive};
    const fs::path location = drive / "Games";
    const fs::path catalog = write_catalog({release("1.0.0")});

    auto refused = download(catalog, "1.0.0", location);
    ASSERT_FALSE(refused);
    // Refused before any request to the relay.
    EXPECT_EQ(refused.error(), install::PROGRAMS_CANNOT_START);
    EXPECT_EQ(m_relay.requests(), 0);
    const fs::path source = m_base / "export";
    write_files(source, game_files("1.0.0"));
    // Installing a local export into the same location is refused with the same text.
    EXPECT_EQ(install::install_game(
                  m_game, [this]() -> Result<fs::path> { return m_record; }, source, location),
              fail(std::string(install::PROGRAMS_CANNOT_START)));
    // Afterwards the managed folder holds only the marker, and no record has been written.
    EXPECT_EQ(names_in(install::managed_folder_of(location)),
              (std::vector<std::string>{".ulvenard-launcher"}));
    EXPECT_FALSE(fs::exists(m_record));
}

// On the games drives players keep: exFAT and NTFS keep no modes, FAT32 refuses a mode change with ENOSYS
// and the chmod-refusing drive with EPERM. Each drive gets the whole life of a release: installed from the
// catalog, started, updated, repaired and uninstalled, with nothing of the launcher's left in the managed
// folder afterwards.
class CatalogInstallOnDrive : public CatalogInstall,
                              public ::testing::WithParamInterface<testing::TestDrive> {
public:
    void SetUp() override {
        // Skips when this drive is not available, with the reason the drive helpers give.
        m_drive = testing::test_drive_scratch(GetParam());
        if (!m_drive)
            GTEST_SKIP() << testing::drive_skip_reason(GetParam());
        // A drive that loses files when a folder is renamed is skipped.
        if (!testing::keeps_renamed_folders(m_drive->path()))
            GTEST_SKIP() << testing::RENAME_LOSES_FILES;
        // Location and managed folder move onto the drive before the base SetUp creates them;
        // m_base, the record and the work folders stay in the temp root.
        m_location = m_drive->path() / "Games";
        m_managed = install::managed_folder_of(m_location);
        CatalogInstall::SetUp();
    }

    std::optional<TempFolder> m_drive;
};

TEST_P(CatalogInstallOnDrive, ReleasesInstallPlayUpdateRepairAndUninstall) {
    const fs::path catalog = write_catalog({release("1.0.0"), release("1.1.0", "1.0.0")});
    const fs::path played_at = m_base / "played-at";
    ::setenv(PLAYED_AT_VARIABLE, played_at.c_str(), 1);
    const auto play_and_wait = [&](const fs::path& build) -> std::string {
        fs::remove(played_at);
        auto started = install::play_game(m_game, m_record, build);
        if (!started)
            return started.error();
        while (install::is_game_running(m_game).value_or(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return read_bytes(played_at);
    };

    auto chosen = download(catalog, "1.0.0");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->method, InstallMethod::Download);
    const fs::path older = m_managed / "1.0.0";
    EXPECT_EQ(play_and_wait(older), older.string() + "\n");

    // The newest release as an update patch over the installed one.
    auto newest = download(catalog, "1.1.0");
    ASSERT_TRUE(newest) << newest.error();
    // An update patch over the intact 1.0.0, since the catalog lists 1.1.0 with a delta from it.
    EXPECT_EQ(newest->method, InstallMethod::DownloadPatch);
    const fs::path newer = m_managed / "1.1.0";
    EXPECT_EQ(read_bytes(newer / "data/notes.txt"), "notes of 1.1.0");
    EXPECT_EQ(play_and_wait(newer), newer.string() + "\n");

    damage("1.1.0");
    const install::RepairSources sources{STAND_IN, m_downloader,
                                         [this](const std::optional<fs::path>& from,
                                                const core::Version& version) -> Result<install::Package> {
                                             auto found = m_catalogs.find_catalog_release(from, version);
                                             if (!found)
                                                 return fail(std::move(found.error()));
                                             return std::move(found->release.full);
                                         },
                                         sink()};
    ASSERT_EQ(install::repair_installation(m_record, newer, sources), Result<void>());
    // A full hash check after repair shows the damaged byte was replaced on this drive.
    EXPECT_EQ(install::verify_installation(*library().current, install::WithHashes::Yes), Result<void>());
    EXPECT_EQ(play_and_wait(newer), newer.string() + "\n");

    // Both builds are uninstalled, then leftovers are swept, so only the marker remains.
    ASSERT_EQ(install::uninstall_installation(m_record, newer), Result<void>());
    ASSERT_EQ(install::uninstall_installation(m_record, older), Result<void>());
    install::remove_leftovers(m_record);
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher"}));
    EXPECT_TRUE(library().versions.empty());
    ::unsetenv(PLAYED_AT_VARIABLE);
}

INSTANTIATE_TEST_SUITE_P(Drives, CatalogInstallOnDrive,
                         ::testing::Values(testing::EXFAT_DRIVE, testing::NTFS_DRIVE, testing::FAT32_DRIVE,
                                           testing::NOCHMOD_DRIVE),
                         [](const auto& info) {
                             // Test names are the drive variable's name without its ULVENARD_TEST_
                             // prefix.
                             std::string name(info.param.variable);
                             return name.substr(std::string_view("ULVENARD_TEST_").size());
                         });

} // namespace
} // namespace ulvenard::official
