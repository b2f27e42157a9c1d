// An official catalog fetch killed while curl still writes its file, in a process of its own as the
// launcher is: the download's folder stays behind beside the install record until the next start removes
// it, while the folder of a fetch that still runs, and whatever else is there, stays.

#include "core/temp.hpp"
#include "install/download.hpp"
#include "install/record.hpp"
#include "official/catalogs.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace ulvenard::official {
namespace {

namespace fs = std::filesystem;

// The encoding of the curve's base point: a key that decodes, so the fetch goes on to the download.
const std::string BASE_POINT_KEY = "5866666666666666666666666666666666666666666666666666666666666666";

class InterruptedFetch : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = TempFolder::create(fs::temp_directory_path(), "interrupted-fetch-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
        fs::create_directories(m_folder->path() / "curl");
        ::setenv("FAKE_CURL_DIR", (m_folder->path() / "curl").c_str(), 1);
        // The stand-in curl writes part of the envelope and then stalls until it is killed.
        std::ofstream(m_folder->path() / "curl" / "script") << "size 1000\nhang\n";
    }
    void TearDown() override {
        for (pid_t pid : m_fetches)
            stop(pid);
    }

    // Where the launcher's fetches work: beside a record whose folder does not exist yet.
    fs::path downloads() const {
        return catalog_downloads_folder(m_folder->path() / "data" / install::INSTALL_RECORD_FILE);
    }

    // A launcher process that fetches the official catalog; it returns once curl is writing the file.
    pid_t start_fetch() {
        const std::set<fs::path> before = download_folders();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ReleaseCatalogs catalogs(
                OfficialCatalogSettings{"https://127.0.0.1:1/", BASE_POINT_KEY, std::string(39, 'p') + "\n"},
                install::Downloader(FAKE_CURL_PATH), downloads());
            (void)catalogs.fetch_official_catalog();
            ::_exit(0);
        }
        m_fetches.push_back(pid);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            for (const fs::path& folder : download_folders()) {
                std::error_code error;
                if (!before.contains(folder) && fs::file_size(folder / CATALOG_FILE_NAME, error) == 1000)
                    return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the fetch never wrote its file";
        return pid;
    }

    void stop(pid_t pid) {
        if (std::erase(m_fetches, pid) == 0)
            return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    std::set<fs::path> download_folders() const {
        std::set<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator it(downloads(), error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(CATALOG_DOWNLOAD_PREFIX) &&
                name.size() == CATALOG_DOWNLOAD_PREFIX.size() + 6 && !it->is_symlink())
                found.insert(it->path());
        }
        return found;
    }

private:
    std::optional<TempFolder> m_folder;
    std::vector<pid_t> m_fetches;
};

TEST_F(InterruptedFetch, AKilledFetchLeavesItsFolderOnlyUntilTheNextStart) {
    const pid_t killed = start_fetch();
    ASSERT_EQ(download_folders().size(), 1u);
    const fs::path dead = *download_folders().begin();
    stop(killed);
    ASSERT_TRUE(fs::exists(dead / CATALOG_FILE_NAME)) << "nothing was left to remove";

    const pid_t live = start_fetch();
    std::set<fs::path> folders = download_folders();
    folders.erase(dead);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path running = *folders.begin();
    // Names that are not a download's, and a link with one, are nobody's business here.
    fs::create_directories(downloads() / ".tmp-saved-notes");
    std::ofstream(downloads() / ".tmp-saved-notes" / "keep") << "x";
    fs::create_directories(downloads().parent_path() / "elsewhere");
    std::ofstream(downloads().parent_path() / "elsewhere" / "keep") << "x";
    fs::create_directory_symlink(downloads().parent_path() / "elsewhere", downloads() / ".tmpLinkAb");

    remove_dead_catalog_downloads(downloads());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(running / CATALOG_FILE_NAME)) << "a live fetch lost its file";
    EXPECT_TRUE(fs::exists(downloads() / ".tmp-saved-notes" / "keep"));
    EXPECT_TRUE(fs::exists(downloads().parent_path() / "elsewhere" / "keep"));
    EXPECT_TRUE(fs::is_symlink(downloads() / ".tmpLinkAb"));

    // Once its owner has died as well, the next start takes it too.
    stop(live);
    remove_dead_catalog_downloads(downloads());
    EXPECT_TRUE(download_folders().empty());
}

} // namespace
} // namespace ulvenard::official
