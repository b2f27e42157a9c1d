#include "platform/curl_library.hpp"

#include <gtest/gtest.h>

#include <link.h>

#include <string>
#include <thread>
#include <vector>

namespace ulvenard::platform {
namespace {

// Whether the process has loaded a library whose file name starts with `name`.
bool loaded_in_process(const std::string& name) {
    struct Search {
        std::string name;
        bool found = false;
    } search{name};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            std::string file = path.substr(path.rfind('/') + 1);
            search->found = search->found || file.starts_with(search->name);
            return 0;
        },
        &search);
    return search.found;
}

TEST(CurlLibrary, ALibraryThatCannotServeIsRefusedInTheLoadersWords) {
    struct Case {
        const char* library;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"libulvenard-no-such-library.so.1",
         "libulvenard-no-such-library.so.1: cannot open shared object file"},
        // A library that loads but is not libcurl: the first function it lacks is named.
        {"libz.so.1", "libz.so.1 lacks curl_global_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        Result<Curl> curl = load_curl_from(c.library);
        ASSERT_FALSE(curl);
        EXPECT_NE(curl.error().find(c.says), std::string::npos) << curl.error();
    }
}

// The program links none of the network stack: it comes in with the first load, which every thread then
// shares, however many ask at once.
TEST(CurlLibrary, LoadsOnceWhenFirstAskedAndServesEveryThread) {
    ASSERT_FALSE(loaded_in_process("libcurl.so"))
        << "the network stack was loaded before anyone asked for it";
    std::vector<const Curl*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            Result<const Curl*> curl = load_curl();
            seen[i] = curl ? *curl : nullptr;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (const Curl* curl : seen) {
        EXPECT_EQ(curl, seen[0]);
    }
    EXPECT_TRUE(loaded_in_process("libcurl.so"));
    CURL* easy = seen[0]->easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(seen[0]->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"), CURLE_OK);
    EXPECT_STREQ(seen[0]->easy_strerror(CURLE_OK), "No error");
    seen[0]->easy_cleanup(easy);
}

} // namespace
} // namespace ulvenard::platform
