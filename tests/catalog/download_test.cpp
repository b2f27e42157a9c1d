// Downloads through a stand-in curl that records its arguments and writes its output file step by step,
// so the watch on the growing file can be checked without any timing.

#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "framework/testing.hpp"
#include "install/download.hpp"
#include "official/catalog.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;

// Unlike the tool's own reader this checks nothing: a file that is missing reads as empty text.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own temporary folder, exported as FAKE_CURL_DIR, where the fake curl reads
// its script and leaves its args, pid and seen files.
class FakeCurl : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = TempFolder::create(fs::temp_directory_path(), "download-test-");
        ASSERT_TRUE(folder) << folder.error();
        // Optional because the folder is made in SetUp, which can fail an assertion; it lives,
        // with everything in it, until the fixture is destroyed.
        m_folder.emplace(std::move(*folder));
        ::setenv("FAKE_CURL_DIR", dir().c_str(), 1);
    }

    fs::path dir() const { return m_folder->path(); }
    fs::path output() const { return dir() / "out" / "file.pwr"; }
    Downloader downloader() const { return Downloader(FAKE_CURL_PATH); }

    // Also makes the output's folder, because the downloader is handed out/file.pwr and the fake
    // curl writes there.
    void script(const std::string& text) const {
        std::ofstream(dir() / "script") << text;
        fs::create_directories(output().parent_path());
    }
    // The args file ends each argument with NUL; text after the last NUL is dropped, so "a\0b\0"
    // gives {"a", "b"}.
    std::vector<std::string> arguments() const {
        std::vector<std::string> args;
        std::string all = read_all(dir() / "args");
        std::size_t start = 0;
        for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
            args.push_back(all.substr(start, nul - start));
        return args;
    }
    // Read from the pid file the fake curl writes, so a test can check afterwards that the process
    // is gone.
    pid_t curl_pid() const { return static_cast<pid_t>(std::stol(read_all(dir() / "pid"))); }

    // A size callback that records every value and tells the stand-in, which waits for it in "sync".
    SizeCallback recording(std::vector<std::uint64_t>& values) const {
        // The callback keeps a reference to `values`, so the vector must outlive the download;
        // each size is also appended to "seen", one per line, for the fake curl to wait on.
        return [this, &values](std::uint64_t size) {
            values.push_back(size);
            std::ofstream(dir() / "seen", std::ios::app) << size << "\n";
        };
    }

private:
    std::optional<TempFolder> m_folder;
};

// Addresses under this plain-http loopback prefix get "=http" and "--noproxy *" instead of
// "=https".
const std::string RELAY = "http://127.0.0.1:9000/0123456789abcdef0123456789abcdef/preview/windows-x64/";

// Each case checks the arguments the fake curl actually received against the list and also the
// list curl_arguments builds, so both paths agree.
TEST_F(FakeCurl, ArgumentListsAreExact) {
    struct Case {
        std::string url;
        std::uint64_t max_bytes;
        std::string max_time;
        std::vector<std::string> expected;
    };
    const std::string out = output().string();
    const Case cases[] = {
        {"https://downloads.example/windows-x64/catalog.json",
         2098176,
         "15",
         {"--disable", "--fail", "--silent", "--globoff", "--proto", "=https", "--connect-timeout", "8",
          "--max-time", "15", "--max-filesize", "2098176", "--output", out, "--url",
          "https://downloads.example/windows-x64/catalog.json"}},
        {RELAY + "x.pwr",
         5,
         "3600",
         {"--disable", "--fail", "--silent", "--globoff", "--proto", "=http", "--noproxy", "*",
          "--connect-timeout", "8", "--max-time", "3600", "--max-filesize", "5", "--output", out, "--url",
          RELAY + "x.pwr"}},
        // Only the exact lower-case prefix picks https; the text itself is passed on unchanged.
        {"HTTPS://downloads.example/a",
         18446744073709551615u,
         "3600",
         {"--disable", "--fail", "--silent", "--globoff", "--proto", "=http", "--noproxy", "*",
          "--connect-timeout", "8", "--max-time", "3600", "--max-filesize", "18446744073709551615",
          "--output", out, "--url", "HTTPS://downloads.example/a"}},
        {"short",
         1,
         "1",
         {"--disable", "--fail", "--silent", "--globoff", "--proto", "=http", "--noproxy", "*",
          "--connect-timeout", "8", "--max-time", "1", "--max-filesize", "1", "--output", out, "--url",
          "short"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Rewritten each pass so the fake curl ends at once with success and only the arguments
        // are compared.
        script("exit 0\n");
        auto done = downloader().run_curl_download(c.url, output(), c.max_bytes, c.max_time);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(arguments(), c.expected);
        EXPECT_EQ(curl_arguments(c.url, output(), c.max_bytes, c.max_time), c.expected);
    }
    // The http list is two longer than the https list because of "--noproxy" and "*".
    EXPECT_EQ(cases[0].expected.size(), 16u);
    EXPECT_EQ(cases[1].expected.size(), 18u);

    // A configured certificate authority goes with the https address only; the relay is plain http.
    const fs::path authority = "/stand-in/authority.pem";
    std::vector<std::string> trusting = cases[0].expected;
    // Position 6 is just after "--proto" "=https" and before "--connect-timeout".
    trusting.insert(trusting.begin() + 6, {"--cacert", authority.string()});
    EXPECT_EQ(curl_arguments(cases[0].url, output(), cases[0].max_bytes, cases[0].max_time, authority),
              trusting);
    EXPECT_EQ(curl_arguments(cases[1].url, output(), cases[1].max_bytes, cases[1].max_time, authority),
              cases[1].expected);
}

// The error text depends on the address, not on the exit code or on watching: the https address
// gives the official message, the relay and the malformed "https:/" give the preview message.
TEST_F(FakeCurl, ExitCodesGiveTheTextOfTheAddress) {
    struct Case {
        std::string url;
        int code;
        bool watched;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"https://downloads.example/f", 0, false, {}},
        {"https://downloads.example/f", 0, true, {}},
        {"https://downloads.example/f", 22, false, std::string(OFFICIAL_DOWNLOAD_FAILED)},
        {"https://downloads.example/f", 22, true, std::string(OFFICIAL_DOWNLOAD_FAILED)},
        {"https://downloads.example/f", 28, true, std::string(OFFICIAL_DOWNLOAD_FAILED)},
        {RELAY + "f", 22, false, std::string(PREVIEW_DOWNLOAD_FAILED)},
        {RELAY + "f", 7, true, std::string(PREVIEW_DOWNLOAD_FAILED)},
        {"https:/", 22, false, std::string(PREVIEW_DOWNLOAD_FAILED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " exit " + std::to_string(c.code) + (c.watched ? " watched" : ""));
        // The file grows only to 3 bytes, well under the limit of 100, so the exit code alone
        // decides the outcome.
        script("size 3\nexit " + std::to_string(c.code) + "\n");
        const SizeCallback ignore = [](std::uint64_t) {};
        auto done =
            downloader().run_curl_download(c.url, output(), 100, "3600", c.watched ? &ignore : nullptr);
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.error);
        } else {
            EXPECT_TRUE(done) << done.error();
        }
    }
}

// A program that does not exist gives CURL_MISSING; one that exists but cannot start gives
// CURL_START_FAILED followed by the system's error text.
TEST_F(FakeCurl, ProgramThatCannotRun) {
    auto missing = Downloader(dir() / "no-curl-here").run_curl_download("https://a/", output(), 1, "15");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CURL_MISSING);

    const fs::path not_executable = dir() / "curl";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    ::chmod(not_executable.c_str(), 0600);
    auto refused = Downloader(not_executable).run_curl_download("https://a/", output(), 1, "15");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(CURL_START_FAILED) + "Permission denied");
}

// Trace: 0 is the starting size and not reported; 10 is new; the second 10 is unchanged and not
// reported; then 25, 0 and 40, giving {10, 25, 0, 40}. Each "sync" makes the fake curl wait for
// that value in "seen", so no step is missed.
TEST_F(FakeCurl, SizeCallbackReportsEachChangeOnce) {
    // The file exists empty first (never reported), grows, stays, grows, falls back to 0 and grows again.
    script("size 0\nsize 10\nsync 10\nsize 10\nsize 25\nsync 25\nsize 0\nsync 0\nsize 40\nsync 40\nexit 0\n");
    std::vector<std::uint64_t> values;
    const SizeCallback on_size = recording(values);
    auto done = downloader().run_curl_download(RELAY + "f", output(), 100, "3600", &on_size);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(values, (std::vector<std::uint64_t>{10, 25, 0, 40}));
}

// 100 equals the limit and is reported; 101 is past it, so curl is stopped while it hangs and 101
// is never reported.
TEST_F(FakeCurl, FilePastItsLimitStopsCurl) {
    script("size 100\nsync 100\nsize 101\nhang\n");
    std::vector<std::uint64_t> values;
    const SizeCallback on_size = recording(values);
    auto done = downloader().run_curl_download(RELAY + "f", output(), 100, "3600", &on_size);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DOWNLOAD_TOO_LARGE);
    EXPECT_EQ(values, (std::vector<std::uint64_t>{100}));
    // Killed and reaped: no process, not even a zombie, is left under that id.
    errno = 0;
    // Signal 0 only asks whether the id exists; a zombie still holds its id until reaped, so ESRCH
    // shows curl was both killed and reaped.
    EXPECT_EQ(::kill(curl_pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The partial file is left for the caller's temporary folder to take away.
    EXPECT_EQ(fs::file_size(output()), 101u);
}

// The limit is watched with no callback given, so a hanging curl is still stopped.
TEST_F(FakeCurl, FilePastItsLimitStopsCurlWithoutACallbackToo) {
    script("size 101\nhang\n");
    auto done = downloader().run_curl_download(RELAY + "f", output(), 100, "15");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DOWNLOAD_TOO_LARGE);
    errno = 0;
    EXPECT_EQ(::kill(curl_pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// curl ends well before any look saw the file past its limit: the outcome is the same as when a look did.
TEST_F(FakeCurl, FilePastItsLimitWhenCurlEndsWellIsStillTooLarge) {
    for (const bool with_callback : {true, false}) {
        SCOPED_TRACE(with_callback ? "with a callback" : "without a callback");
        // Removed first so the second pass does not start from the 101-byte file the first one
        // left.
        fs::remove(output());
        script("size 101\nexit 0\n");
        std::vector<std::uint64_t> values;
        const SizeCallback on_size = recording(values);
        auto done = downloader().run_curl_download(RELAY + "f", output(), 100, "15",
                                                   with_callback ? &on_size : nullptr);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), DOWNLOAD_TOO_LARGE);
    }
}

// download_artifact uses the listed size as the byte limit and compares the digest exactly, so the
// same digest in upper case fails.
TEST_F(FakeCurl, DownloadArtifactVerifiesSizeAndDigest) {
    const fs::path source = dir() / "source.bin";
    const std::string content(5000, 'u');
    std::ofstream(source, std::ios::binary) << content;
    const std::string digest = sha256_hex(content);
    std::string upper_digest = digest;
    for (char& c : upper_digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string name;
        std::string script;
        Artifact artifact;
        std::optional<std::string> error;
    };
    // A file short of its listed size fails verification rather than counting as too large; one
    // byte over stops curl as too large.
    const Case cases[] = {
        {"verified",
         "size 1000\nsync 1000\ncopy " + source.string() + "\nexit 0\n",
         {RELAY + "a", 5000, digest},
         {}},
        {"digest differing in letter case",
         "copy " + source.string() + "\nexit 0\n",
         {RELAY + "a", 5000, upper_digest},
         std::string(GAME_FILE_FAILED_VERIFICATION)},
        {"other digest",
         "copy " + source.string() + "\nexit 0\n",
         {RELAY + "a", 5000, std::string(64, 'a')},
         std::string(GAME_FILE_FAILED_VERIFICATION)},
        {"shorter than listed",
         "size 4999\nexit 0\n",
         {RELAY + "a", 5000, digest},
         std::string(GAME_FILE_FAILED_VERIFICATION)},
        {"one byte past its size",
         "size 5001\nhang\n",
         {RELAY + "a", 5000, digest},
         std::string(DOWNLOAD_TOO_LARGE)},
        {"curl fails",
         "size 10\nexit 22\n",
         {RELAY + "a", 5000, digest},
         std::string(PREVIEW_DOWNLOAD_FAILED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir() / "seen");
        fs::remove(output());
        script(c.script);
        std::vector<std::uint64_t> values;
        auto done = downloader().download_artifact(c.artifact, output(), recording(values));
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        // In the 18-argument http list, index 13 is the value after "--max-filesize" and index 11
        // the value after "--max-time".
        EXPECT_EQ(arguments()[13], "5000");
        EXPECT_EQ(arguments()[11], GAME_FILE_MAX_TIME);
        ASSERT_FALSE(values.empty());
        // The first reported size comes from the sync step at 1000 bytes, the last from the full
        // 5000-byte copy.
        EXPECT_EQ(values.front(), 1000u);
        EXPECT_EQ(values.back(), 5000u);
    }
}

// curl gets the catalog's address in its normalised form, not as the catalog wrote it.
TEST_F(FakeCurl, CurlGetsTheSerialisedAddress) {
    const std::string content = "patch bytes";
    const fs::path source = dir() / "source.bin";
    std::ofstream(source, std::ios::binary) << content;
    const std::string digest = sha256_hex(content);
    // An upper-case scheme, the short host 127.1, port 09000, a backslash, "x/.." and a "%2e"
    // segment; serialised, it becomes RELAY followed by the digest and ".pwr", as asserted below.
    const std::string written =
        "HTTP://127.1:09000\\0123456789abcdef0123456789abcdef/preview/x/../windows-x64/%2e/" + digest +
        ".pwr";
    official::Artifact artifact{written, content.size(), digest};
    // The catalog check must accept the address first, so the test covers only text a catalog
    // could carry.
    ASSERT_TRUE(
        official::check_artifact(artifact, official::PATCH_EXTENSION, official::MAX_PATCH_BYTES, nullptr));

    script("copy " + source.string() + "\nexit 0\n");
    auto done = downloader().download_artifact(artifact, output(), [](std::uint64_t) {});
    ASSERT_TRUE(done) << done.error();
    const auto args = arguments();
    // Plain http gives 18 arguments, ending with "--url" and the address.
    ASSERT_EQ(args.size(), 18u);
    EXPECT_EQ(args[16], "--url");
    EXPECT_EQ(args[17], RELAY + digest + ".pwr");
}

// Both ways of reporting progress emit a "download-progress" event in call order, and a missing
// total is written as null.
TEST(DownloadProgress, EmittedAsTheEvent) {
    framework::RecordingEmitter recorder;
    framework::UiThread ui;
    auto app = framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"},
                                            ui.poster(), recorder.emitter());
    const std::string label = "Downloading Ulvenard 1.2.0";
    emit_download_progress(app, DownloadProgress{label, 5, std::nullopt});
    app_progress_sink(app)(DownloadProgress{"Applying the patch", 7, 9});

    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "download-progress");
    EXPECT_EQ(events[0].payload.dump(), R"({"label":"Downloading Ulvenard 1.2.0","bytes":5,"total":null})");
    EXPECT_EQ(events[1].name, "download-progress");
    EXPECT_EQ(events[1].payload.dump(), R"({"label":"Applying the patch","bytes":7,"total":9})");
}

} // namespace
} // namespace ulvenard::install
