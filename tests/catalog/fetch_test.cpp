// The official catalog fetched by the system's curl from a loopback HTTPS server whose certificate the test
// makes (curl trusts it through CURL_CA_BUNDLE), signed with a key pair the test makes.

#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/download.hpp"
#include "official/catalogs.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ulvenard::official {
namespace {

namespace fs = std::filesystem;

// The same text goes in front of the payload when `envelope` signs it and into the settings built
// by `catalogs_in`, so a signature verifies only if both sides use these 39 characters and the
// newline.
const std::string PREFIX = "Loopback catalog signature line, 39 ch.\n";

// Lowercase hex with two digits per byte, high nibble first: the byte 0x3A gives "3a". It encodes
// the public key handed to the settings and the detached signature put in the envelope.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0xF];
    }
    return text;
}

// 64 copies of one digit, the length of a SHA-256 hex digest: 'a' gives "aaaa…a". Each artifact
// gets its own digit, so the expected URLs and ids show which release they came from.
std::string digest(char digit) {
    return std::string(64, digit);
}

// Builds three releases in the order 1.0.0, 1.2.0+build.5, 1.2.0, each with a patch and a
// signature file named by their fake digests. The tests below expect a different order back, so
// the sorting comes from the code under test and not from this text.
std::string catalog_text() {
    auto release = [](const char* version, char patch, char signature) {
        return std::string(R"({"version":")") + version + R"(","full":{"patch":{"url":"windows-x64/)" +
               digest(patch) + R"(.pwr","bytes":5,"sha256":")" + digest(patch) +
               R"("},"signature":{"url":"windows-x64/)" + digest(signature) +
               R"(.pwr.sig","bytes":5,"sha256":")" + digest(signature) + R"("}}})";
    };
    return R"({"schema":1,"releases":[)" + release("1.0.0", 'a', 'b') + "," +
           release("1.2.0+build.5", 'c', 'd') + "," + release("1.2.0", 'e', 'f') + "]}";
}

// Chooses how `serve` answers the catalog request. Tests set it before a fetch, and the server
// thread reads it.
enum class Mode { Ok, NotFound, Redirect, Truncated, ChunkedTooLarge, AnnouncedTooLarge, Stall, OtherKey };

class OfficialCatalog : public ::testing::Test {
protected:
    // `sodium_init` must succeed before keys are made. The second key pair keeps only its secret
    // half, which signs the OtherKey envelope that the settings' public key must reject. Proxy
    // variables are cleared so curl connects to the loopback origin directly. Both routes are
    // registered before `start`.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        auto folder = TempFolder::create(fs::temp_directory_path(), "fetch-test-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
        fs::create_directory(temp_root());

        crypto_sign_keypair(m_public_key, m_secret_key);
        unsigned char other_public[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_keypair(other_public, m_other_secret);

        const auto certificate = testing::make_test_certificate(m_folder->path());
        // curl trusts the test's certificate and talks to the loopback server directly.
        ::setenv("CURL_CA_BUNDLE", certificate.authority.c_str(), 1);
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);

        m_server.emplace(certificate);
        m_server->server().Get("/windows-x64/catalog.json",
                               [this](const httplib::Request& request, httplib::Response& response) {
                                   serve(request, response);
                               });
        m_server->server().Get(R"(/windows-x64/(\w+)\.pwr)",
                               [this](const httplib::Request&, httplib::Response& response) {
                                   response.set_content(m_artifact, "application/octet-stream");
                               });
        m_server->start();
    }

    // The flag is set and waiters are woken before the server is reset. A handler still waiting in
    // Stall mode then returns at once instead of sitting out its 60-second wait.
    void TearDown() override {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_release.notify_all();
        m_server.reset();
    }

    // Created in SetUp. It is the downloads folder of `catalogs()`, the folder
    // `record_temp_folders` lists, and the folder `expect_nothing_left` checks.
    fs::path temp_root() const { return m_folder->path() / "tmp"; }
    std::string origin() const { return m_server->origin(); }

    ReleaseCatalogs catalogs() const { return catalogs_in(temp_root()); }

    // Each call builds a fresh ReleaseCatalogs from the server origin, the hex public key and
    // PREFIX, so no state carries from one fetch to the next.
    ReleaseCatalogs catalogs_in(const fs::path& downloads_folder) const {
        return ReleaseCatalogs(
            OfficialCatalogSettings{m_server->origin(), hex(m_public_key, sizeof m_public_key), PREFIX},
            install::Downloader(), downloads_folder);
    }

    fs::path folder() const { return m_folder->path(); }

    // Signs PREFIX plus payload but stores only the payload in the JSON, so the verifier has to
    // put the prefix back itself. The 64-byte signature becomes 128 hex characters.
    std::string envelope(const unsigned char* secret_key) const {
        const std::string payload = catalog_text();
        const std::string message = PREFIX + payload;
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key);
        framework::Json json = framework::Json::object();
        json["payload"] = payload;
        json["signature"] = hex(signature, sizeof signature);
        return json.dump();
    }

    // Folders are recorded first, so every mode captures what existed during the fetch, failing
    // ones included. The body is built even for modes that never send it.
    void serve(const httplib::Request& request, httplib::Response& response) {
        record_temp_folders(request.path);
        const std::string body = envelope(m_mode == Mode::OtherKey ? m_other_secret : m_secret_key);
        switch (m_mode.load()) {
        case Mode::Ok:
        case Mode::OtherKey:
            response.set_content(body, "application/json");
            return;
        case Mode::NotFound:
            response.status = 404;
            return;
        case Mode::Redirect:
            response.set_redirect("/elsewhere/catalog.json");
            return;
        case Mode::Truncated:
            // Announces the whole envelope, sends half of it and closes the connection.
            response.set_content_provider(body.size(), "application/json",
                                          [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // The first call writes half the body; a later call
                                              // returns false, which ends the response short of
                                              // the announced length.
                                              if (offset > 0)
                                                  return false;
                                              sink.write(body.data(), body.size() / 2);
                                              return true;
                                          });
            return;
        case Mode::ChunkedTooLarge:
            // No length announced, so curl's own limit never applies.
            response.set_chunked_content_provider("application/json",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      static const std::string chunk(65536, ' ');
                                                      // Keeps sending 65536-byte chunks until the offset
                                                      // passes three times the limit. Only the launcher's
                                                      // own count can then stop the download, which is why
                                                      // this case expects DOWNLOAD_TOO_LARGE.
                                                      if (offset > 3 * MAX_ENVELOPE_BYTES) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      return sink.write(chunk.data(), chunk.size());
                                                  });
            return;
        case Mode::AnnouncedTooLarge:
            // One byte over the limit, with the length announced. This case expects the generic
            // download failure, not the too-large text of the chunked case.
            response.set_content(std::string(MAX_ENVELOPE_BYTES + 1, ' '), "application/json");
            return;
        case Mode::Stall: {
            std::unique_lock lock(m_mutex);
            // `wait_for` releases `m_mutex` while it waits, so TearDown can take the lock and set
            // the flag. The response is left empty.
            m_release.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
            return;
        }
        }
    }

    // What the launcher had on disk while the request was served.
    void record_temp_folders(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_requested.push_back(path);
        for (const auto& entry : fs::directory_iterator(temp_root())) {
            // `lstat` describes a link itself rather than its target, so a symlink is never
            // recorded as a directory. `st_mode` carries both the type and the permission bits
            // that the tests check.
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            m_seen_folders.push_back({entry.path().filename().string(), status.st_mode});
        }
    }

    void expect_nothing_left() const { EXPECT_TRUE(fs::is_empty(temp_root())); }

    // Atomic because the test thread writes it while the server thread reads it in `serve`.
    std::atomic<Mode> m_mode{Mode::Ok};
    std::string m_artifact;
    // The lock covers the release flag and both records, which the server thread fills and the
    // test thread reads.
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_release;
    bool m_released = false;
    std::vector<std::string> m_requested;
    std::vector<std::pair<std::string, mode_t>> m_seen_folders;

private:
    std::optional<TempFolder> m_folder;
    std::optional<testing::TestHttpsServer> m_server;
    unsigned char m_public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char m_other_secret[crypto_sign_SECRETKEYBYTES];
};

TEST_F(OfficialCatalog, ListDownloadsFetchesVerifiesAndLists) {
    auto listed = catalogs().list_downloads(std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    // The expected list runs 1.2.0+build.5, 1.2.0, 1.0.0, and each id is the release's signature
    // digest ('d', 'f', 'b'), not its patch digest.
    EXPECT_EQ(catalog_releases_json(*listed).dump(),
              R"([{"version":"1.2.0+build.5","id":")" + digest('d') + R"("},{"version":"1.2.0","id":")" +
                  digest('f') + R"("},{"version":"1.0.0","id":")" + digest('b') + R"("}])");

    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_requested, std::vector<std::string>{"/windows-x64/catalog.json"});
    // While curl fetched, exactly one private temporary folder existed; afterwards nothing is left.
    ASSERT_EQ(m_seen_folders.size(), 1u);
    EXPECT_TRUE(m_seen_folders[0].first.starts_with(".tmp"));
    // ".tmp" plus six more characters.
    EXPECT_EQ(m_seen_folders[0].first.size(), 10u);
    EXPECT_TRUE(S_ISDIR(m_seen_folders[0].second));
    EXPECT_EQ(m_seen_folders[0].second & 07777, 0700u);
    expect_nothing_left();
}

TEST_F(OfficialCatalog, LoadAndFindInTheOfficialCatalog) {
    auto loaded = catalogs().load_download_catalog(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->source, fs::path(OFFICIAL_SOURCE));
    ASSERT_EQ(loaded->releases.size(), 3u);
    // Index 1 holds 1.2.0, whose patch digit is 'e', so the loaded releases are also reordered.
    // The relative "windows-x64/…" URL comes back joined to the origin.
    EXPECT_EQ(loaded->releases[1].full.patch.url, origin() + "windows-x64/" + digest('e') + ".pwr");

    auto found = catalogs().find_catalog_release(std::nullopt, *core::Version::parse("1.2.0"));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->source, fs::path(OFFICIAL_SOURCE));
    EXPECT_EQ(found->release.version.text(), "1.2.0");
    EXPECT_EQ(found->release.download_id(), digest('f'));

    // No release 1.1.0 exists, so the lookup fails with RELEASE_MISSING rather than picking a near
    // version.
    auto missing = catalogs().find_catalog_release(std::nullopt, *core::Version::parse("1.1.0"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), RELEASE_MISSING);
    expect_nothing_left();
}

TEST_F(OfficialCatalog, EachFailureHasItsTextAndLeavesNothing) {
    struct Case {
        Mode mode;
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {Mode::NotFound, "404", std::string(install::OFFICIAL_DOWNLOAD_FAILED)},
        {Mode::Redirect, "redirect: curl ends well with an empty file", std::string(INVALID_ENVELOPE)},
        {Mode::Truncated, "truncated transfer", std::string(install::OFFICIAL_DOWNLOAD_FAILED)},
        {Mode::ChunkedTooLarge, "chunked body past the limit", std::string(install::DOWNLOAD_TOO_LARGE)},
        {Mode::AnnouncedTooLarge, "announced body past the limit",
         std::string(install::OFFICIAL_DOWNLOAD_FAILED)},
        {Mode::OtherKey, "signed with another key", std::string(SIGNATURE_FAILED)},
    };
    // All cases share one fixture and server. Each iteration therefore also checks that the
    // previous failure left `temp_root` empty, and `m_mode` stays OtherKey afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_mode = c.mode;
        auto listed = catalogs().list_downloads(std::nullopt);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), c.error);
        expect_nothing_left();
    }
}

// The player's data folder cannot always be written (a read-only home, a file where the folder should be):
// the release list then still comes, fetched in a private folder of the system's temporary folder.
TEST_F(OfficialCatalog, ADataFolderThatCannotBeWrittenStillListsTheReleases) {
    const fs::path read_only = folder() / "read-only data";
    fs::create_directory(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path file = folder() / "a file";
    { std::ofstream{file} << "not a folder"; }
    struct Case {
        std::string name;
        fs::path data_folder;
    };
    std::vector<Case> cases = {{"a file where the data folder should be", file}};
    // Root writes in a read-only folder all the same.
    if (::geteuid() != 0)
        cases.push_back({"a read-only data folder", read_only});

    // TMPDIR is pointed at `temp_root`, so the fallback private folder appears where
    // `record_temp_folders` looks. The earlier value, or its absence, is restored afterwards.
    const char* earlier = std::getenv("TMPDIR");
    const std::string earlier_tmpdir = earlier ? earlier : "";
    ::setenv("TMPDIR", temp_root().c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_mutex);
            // Cleared so each case counts only the folder of its own fetch.
            m_seen_folders.clear();
        }
        auto listed = catalogs_in(c.data_folder / CATALOG_DOWNLOADS_FOLDER).list_downloads(std::nullopt);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->size(), 3u);
        std::lock_guard lock(m_mutex);
        ASSERT_EQ(m_seen_folders.size(), 1u);
        EXPECT_TRUE(m_seen_folders[0].first.starts_with(".tmp"));
        EXPECT_EQ(m_seen_folders[0].second & 07777, 0700u);
        // The downloads folder under an unusable data folder is never created, not even partly.
        EXPECT_FALSE(fs::exists(c.data_folder / CATALOG_DOWNLOADS_FOLDER));
    }
    if (earlier)
        ::setenv("TMPDIR", earlier_tmpdir.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    fs::permissions(read_only, fs::perms::owner_all);
    expect_nothing_left();
}

// curl's own time limit ends a server that never answers: 15 seconds.
TEST_F(OfficialCatalog, StalledServerTimesOut) {
    // The handler is released only in TearDown, so only curl's time limit ends this fetch.
    m_mode = Mode::Stall;
    auto listed = catalogs().list_downloads(std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), install::OFFICIAL_DOWNLOAD_FAILED);
    expect_nothing_left();
}

TEST_F(OfficialCatalog, ArtifactDownloadedByTheSystemCurl) {
    // The URL names the file by its real SHA-256 hex, which matches the `\w+` route, and the
    // server returns the same 300000 bytes. The last size reported to the callback must be the
    // full length.
    m_artifact = std::string(300000, 'p');
    const std::string sha = sha256_hex(m_artifact);
    const install::Artifact artifact{origin() + "windows-x64/" + sha + ".pwr", m_artifact.size(), sha};

    std::vector<std::uint64_t> sizes;
    const fs::path output = temp_root() / "artifact.pwr";
    auto done = install::Downloader().download_artifact(artifact, output,
                                                        [&](std::uint64_t size) { sizes.push_back(size); });
    ASSERT_TRUE(done) << done.error();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), m_artifact.size());
    // Removed here because the fixture's `temp_root` is expected to be empty in other tests'
    // checks.
    fs::remove(output);
}

} // namespace
} // namespace ulvenard::official
