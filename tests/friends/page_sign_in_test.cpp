// A Friends call from the page, through the real window of the launcher's test build, signs in with the
// settings the build gave `Social`: the helper of the test's own runs and is fed those settings.

#include "friends_service.hpp"
#include "launcher_driver.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ulvenard::friends_test {
namespace {

namespace fs = std::filesystem;

// The five values the test build feeds a helper it was told of, in the helper's order.
const std::string STAND_IN_INPUT =
    "stand-in-product\nstand-in-sandbox\nstand-in-deployment\nstand-in-client\nstand-in-secret";

// A helper that keeps each run's input and prints a token naming the run: helper.run.N.
class CountingHelper {
public:
    CountingHelper() {
        auto folder = TempFolder::create(fs::temp_directory_path(), "page-sign-in-helper-");
        if (!folder)
            throw std::runtime_error(folder.error());
        m_folder.emplace(std::move(*folder));
        const std::string d = "'" + m_folder->path().string() + "'";
        std::ofstream(program()) << "#!/bin/sh\n"
                                 << "n=$(( $(cat " << d << "/runs 2>/dev/null || echo 0) + 1 ))\n"
                                 << "cat > " << d << "/input-$n\n"
                                 << "echo $n > " << d << "/runs\n"
                                 << "printf 'helper.run.%s' $n\n";
        fs::permissions(program(), fs::perms::owner_all);
    }
    fs::path program() const { return m_folder->path() / "helper"; }
    int runs() const { return std::atoi(testing::read_bytes(m_folder->path() / "runs").c_str()); }
    std::string input(int run) const {
        return testing::read_bytes(m_folder->path() / ("input-" + std::to_string(run)));
    }

private:
    std::optional<TempFolder> m_folder;
};

int run_of(const std::string& authorization) {
    const std::string prefix = "Bearer helper.run.";
    return authorization.starts_with(prefix) ? std::atoi(authorization.c_str() + prefix.size()) : 0;
}

TEST(PageSignIn, APageCallSignsInWithTheHelperTheBuildNamed) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
    CountingHelper helper;
    FriendsService service;
    // Tokens of runs before `first_accepted` are refused, so the page's call has to sign in anew itself.
    std::mutex mutex;
    int first_accepted = 0;
    service.set_handler([&](const SeenRequest& seen) {
        std::lock_guard lock(mutex);
        if (run_of(seen.authorization) < first_accepted)
            return CannedReply{401, "{}"};
        return CannedReply{200, nlohmann::json{{"bearer", seen.authorization}}.dump()};
    });
    ulvenard::testing::LauncherDriver launcher({"--friends-base", service.base(), "--friends-ca",
                                                service.ca_file(), "--sign-in-helper",
                                                helper.program().string()});
    ASSERT_TRUE(launcher.ready());
    // The presence task has signed in by the time its first report arrives.
    ASSERT_TRUE(service.wait_for_requests(1));
    int runs_before = helper.runs();
    ASSERT_GE(runs_before, 1);
    {
        std::lock_guard lock(mutex);
        first_accepted = runs_before + 1;
    }

    ulvenard::testing::Answer answer = launcher.run(
        "return await ulvenardBridge.invoke('friends_request', {action: {op: 'notifications'}});");
    ASSERT_TRUE(answer.ok) << answer.text;
    nlohmann::json reply = nlohmann::json::parse(answer.text, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << answer.text;
    EXPECT_GT(run_of(reply.value("bearer", "")), runs_before) << answer.text;
    // Every run, the page's renewal among them, was this helper fed the build's settings.
    ASSERT_GT(helper.runs(), runs_before);
    for (int run = 1; run <= helper.runs(); ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(helper.input(run), STAND_IN_INPUT);
    }
    EXPECT_EQ(launcher.finish(), 0);
}

// The launcher's sign-in time-out as the page meets it: a helper that never answers holds every Friends call
// until the 28 s limit, while the engine drops the script context it read replies in after its idle seconds
// and another call makes it a new one. Each held call gets the time-out text as its rejection, the calls
// after it are answered, and the launcher ends normally. A short rejection does not show the engine's
// allocator panic over late reply values made in a message's context; LateReplies, whose late answers are
// large values, is the test of that.
TEST(PageSignIn, CallsHeldUntilTheSignInTimeOutGetItsTextAndTheLauncherGoesOn) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
    auto folder = TempFolder::create(fs::temp_directory_path(), "page-sign-in-stalls-");
    ASSERT_TRUE(folder) << folder.error();
    const fs::path helper = folder->path() / "helper";
    testing::write_bytes(helper, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(helper, fs::perms::owner_all);
    ulvenard::testing::LauncherDriver launcher({"--sign-in-helper", helper.string()});
    ASSERT_TRUE(launcher.ready());
    // Twenty of the page's calls wait with the presence task's sign-in.
    ASSERT_TRUE(launcher
                    .run("window.late = Promise.all(Array.from({ length: 20 }, () => "
                         "ulvenardBridge.invoke('friends_request', { action: { op: 'notifications' } })"
                         ".then((v) => ['value', v], (e) => ['error', String(e)]))); return true")
                    .ok);
    // Longer than the engine keeps an idle reply context; then another call makes it a new one.
    std::this_thread::sleep_for(std::chrono::seconds(13));
    ASSERT_EQ(launcher.run("return await ulvenardBridge.invoke('driver_echo', { value: 1 })").text, "1");
    ulvenard::testing::Answer late = launcher.run("return await window.late");
    ASSERT_TRUE(late.ok) << late.text;
    const nlohmann::json timed_out =
        nlohmann::json::array({"error", "Friends sign-in timed out. Select Refresh to try again."});
    EXPECT_EQ(nlohmann::json::parse(late.text, nullptr, false),
              nlohmann::json(std::vector<nlohmann::json>(20, timed_out)));
    // Calls go on being answered right after the late ones, as the page's polls come.
    ulvenard::testing::Answer burst = launcher.run(
        "let count = 0; for (let i = 0; i < 300; ++i) count += (await ulvenardBridge.invoke('driver_echo', { "
        "value: { i, pad: 'y'.repeat(20000) } })).i === i ? 1 : 0; return count");
    EXPECT_EQ(burst.text, "300");
    EXPECT_EQ(launcher.run("return await ulvenardBridge.invoke('driver_echo', { value: 2 })").text, "2");
    EXPECT_EQ(launcher.finish(), 0);
}

} // namespace
} // namespace ulvenard::friends_test
