/*
 * Tests the settings parser and the exit-code mapping directly, then drives friends_identity_token
 * end to end against a shell script that ScriptedHelper writes into a temporary folder. The script
 * records its pid, its input and its runs as files. Files set before each call steer it: output,
 * code, stderr, hang, crash, or a FIFO gate that holds it mid-run. The cache tests count runs to
 * show reuse, and they use a settable clock or the gate to control timing without sleeping.
 */
#include "social/identity_token.hpp"

#include "core/temp.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace ulvenard::social {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies of the implementation's messages, so a changed wording fails these tests.
constexpr std::string_view INCOMPLETE = "Ulvenard\xE2\x80\x99s online services configuration is incomplete.";
constexpr std::string_view GENERIC =
    "Could not sign in to Ulvenard Friends. Check your connection and retry.";
constexpr std::string_view NOT_VERIFIED = "Could not verify the Friends sign-in response.";
constexpr std::string_view TIMED_OUT = "Friends sign-in timed out. Select Refresh to try again.";
// Three dot-separated parts made only of token bytes, so it passes the shape check in
// sign_in_result.
constexpr std::string_view TOKEN = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ0In0.c2ln";

// Settings in the layout read_eos_settings parses: a section line without '=' that is skipped, and
// quoted values.
const std::string EOS_TEXT = "[eos]\n"
                             "product_id=\"0123456789abcdef0123456789abcdef\"\n"
                             "sandbox_id=\"11111111111111111111111111111111\"\n"
                             "deployment_id=\"22222222222222222222222222222222\"\n"
                             "client_id=\"ClientIdClientIdClientIdClientId\"\n"
                             "client_secret=\"c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2V\"\n";
// What the helper must receive: the five values in key order, quotes removed, joined by LF with
// none after the last.
const std::string EOS_INPUT = "0123456789abcdef0123456789abcdef\n11111111111111111111111111111111\n"
                              "22222222222222222222222222222222\nClientIdClientIdClientIdClientId\n"
                              "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2V";

// A missing file gives an empty string, so runs() counts 0 before the script has run.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates, so set() replaces any earlier contents of the file.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A stand-in for the sign-in helper: a shell script that keeps its input, counts its runs and then does
// what the files of its folder say: print `output`, wait on the FIFO `gate`, hang, or end with `code`.
class ScriptedHelper {
public:
    ScriptedHelper() {
        auto folder = TempFolder::create(fs::temp_directory_path(), "sign-in-helper-");
        if (!folder)
            throw std::runtime_error(folder.error());
        m_folder.emplace(std::move(*folder));
        // The folder path is single-quoted inside the script, so spaces in the temporary path do
        // not split words.
        const std::string d = "'" + m_folder->path().string() + "'";
        // The pid is recorded first, so even a hanging run can be checked later. Input is read to
        // its end before anything is printed, so the sign-in's write completes first, and a run is
        // logged only once the input has been taken.
        write_file(program(), "#!/bin/sh\n"
                              "echo $$ > " +
                                  d +
                                  "/pid\n"
                                  "cat > " +
                                  d +
                                  "/input\n"
                                  "echo run >> " +
                                  d +
                                  "/runs\n"
                                  "[ -f " +
                                  d + "/output ] && cat " + d +
                                  "/output\n"
                                  "[ -p " +
                                  d + "/gate ] && read line < " + d +
                                  "/gate\n"
                                  "[ -f " +
                                  d + "/stderr ] && cat " + d +
                                  "/stderr >&2\n"
                                  "[ -f " +
                                  d +
                                  "/hang ] && exec sleep 1000\n"
                                  "[ -f " +
                                  d +
                                  "/crash ] && kill -SEGV $$\n"
                                  "exit $(cat " +
                                  d + "/code 2>/dev/null || echo 0)\n");
        // Sets read, write and execute for the owner only, which makes the script runnable.
        fs::permissions(program(), fs::perms::owner_all);
    }

    fs::path program() const { return m_folder->path() / "helper"; }
    fs::path file(std::string_view name) const { return m_folder->path() / name; }
    void set(std::string_view name, std::string_view text) const { write_file(file(name), text); }
    void clear(std::string_view name) const { fs::remove(file(name)); }
    // One line is appended per run that got past reading its input.
    std::size_t runs() const {
        std::string text = read_file(file("runs"));
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The real settings text with this script as the helper.
    SignInSettings settings() const { return SignInSettings{EOS_TEXT, program(), SIGN_IN_TIMEOUT, {}}; }

private:
    std::optional<TempFolder> m_folder;
};

// Throws so that a setup failure stops the test at once.
std::shared_ptr<Social> make_social(SignInSettings sign_in) {
    auto social = create_social_state(SocialSettings{"https://127.0.0.1:9", {}, std::move(sign_in)});
    if (!social)
        throw std::runtime_error(social.error());
    return *social;
}

class IdentityToken : public ::testing::Test {
protected:
    void SetUp() override { platform::ignore_sigpipe(); }
};

TEST(EosSettings, ReadsTheFiveValuesWhateverTheLayout) {
    struct Case {
        std::string text;
        EosValues expected;
    };
    // The last case is the longest value allowed, 256 bytes; the next test shows 257 failing.
    const std::vector<Case> cases = {
        {EOS_TEXT,
         {"0123456789abcdef0123456789abcdef", "11111111111111111111111111111111",
          "22222222222222222222222222222222", "ClientIdClientIdClientIdClientId",
          "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2V"}},
        // CR LF ends, any order, other lines, spaces around the key, the "=" and the quotes, a later key
        // replacing an earlier one, and no LF after the last line.
        {"client_secret = \" s e c \" \r\n# a remark\r\nproduct_id=old\r\n[eos]\r\n  product_id\t=\"p\"\r\n"
         "sandbox_id=s\r\ndeployment_id=\"\"d\"\"\r\nclient_id=c=d",
         {"p", "s", "d", "c=d", " s e c "}},
        {"product_id=\xC2\xA0p\xE3\x80\x80\nsandbox_id=s\ndeployment_id=d\nclient_id=c\nclient_secret=x",
         {"p", "s", "d", "c", "x"}},
        {"product_id=" + std::string(256, 'p') +
             "\nsandbox_id=s\ndeployment_id=d\nclient_id=c\nclient_secret=x",
         {std::string(256, 'p'), "s", "d", "c", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<EosValues> values = read_eos_settings(c.text);
        ASSERT_TRUE(values) << values.error();
        EXPECT_EQ(*values, c.expected);
    }
}

TEST(EosSettings, MissingOrBadlySizedValuesAreIncomplete) {
    const std::string rest = "\nsandbox_id=s\ndeployment_id=d\nclient_id=c\nclient_secret=x\n";
    // Each text lacks one usable key: an empty or quote-only value, a value over 256 bytes, a line
    // without '=', an absent key, or a key differing in case.
    const std::vector<std::string> texts = {
        "",
        "[eos]\n",
        "product_id=" + std::string(257, 'p') + rest,
        "product_id=" + rest,
        "product_id=\"\"" + rest,
        "product_id= \"\"\" " + rest,
        "product_id p" + rest,
        "sandbox_id=s\ndeployment_id=d\nclient_id=c\nclient_secret=x\n",
        "product_id=p\nsandbox_id=s\ndeployment_id=d\nclient_id=c\nClient_secret=x\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Result<EosValues> values = read_eos_settings(text);
        ASSERT_FALSE(values);
        EXPECT_EQ(values.error(), INCOMPLETE);
    }
}

TEST(SignInResult, ExitCodesAndTokenShape) {
    struct Case {
        std::uint32_t code;
        std::string output;
        Result<std::string> expected;
    };
    auto failed = [](std::string_view text) { return Result<std::string>(fail(std::string(text))); };
    // Only the shape is checked: '..' and 'a-_.B9.' pass despite empty parts. A newline, a space,
    // a fourth part or a non-token letter give the generic message, and invalid UTF-8 gives its
    // own. A nonzero code ignores the output, even a valid token.
    const std::vector<Case> cases = {
        {0, std::string(TOKEN), std::string(TOKEN)},
        {0, "..", std::string("..")},
        {0, "a-_.B9.", std::string("a-_.B9.")},
        {0, "", failed(GENERIC)},
        {0, "a.b", failed(GENERIC)},
        {0, "a.b.c.d", failed(GENERIC)},
        {0, std::string(TOKEN) + "\n", failed(GENERIC)},
        {0, "a.b c.d", failed(GENERIC)},
        {0, "a.b.c\xC3\xA9", failed(GENERIC)},
        {0, "a.b.c\xFF", failed(NOT_VERIFIED)},
        {0, "a.b.\xC0\xAF", failed(NOT_VERIFIED)},
        {1, std::string(TOKEN), failed(GENERIC)},
        {2, "", failed("The launcher could not pass its Friends sign-in settings to the helper.")},
        {3, "", failed(GENERIC)},
        {4, "",
         failed(
             "Ulvenard signed in but could not obtain a Friends identity token. Select Refresh to retry.")},
        {5, "", failed("The device identity did not respond. Select Refresh to try again.")},
        {6, "", failed("Device sign-in timed out. Select Refresh to try again.")},
        {7, std::string(TOKEN), failed(GENERIC)},
        {0xC0000135u, "", failed(GENERIC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.output);
        EXPECT_EQ(sign_in_result(c.code, c.output), c.expected);
    }
}

TEST_F(IdentityToken, HelperGetsTheFiveValuesAndItsOutcomeBecomesTheResult) {
    struct Case {
        std::string name;
        std::string output;
        std::string code;
        Result<std::string> expected;
    };
    auto failed = [](std::string_view text) { return Result<std::string>(fail(std::string(text))); };
    // 2 + 4092 + 2 = 4096 bytes, exactly MAX_TOKEN_BYTES; appending 'd' makes 4097, one past the
    // limit.
    std::string longest = "a." + std::string(4092, 'b') + ".c";
    const std::vector<Case> cases = {
        {"token", std::string(TOKEN), "0", std::string(TOKEN)},
        {"longest token", longest, "0", longest},
        {"one byte too many", longest + "d", "0", failed(NOT_VERIFIED)},
        {"step failed", "", "3", failed(GENERIC)},
        {"no device identity", "", "5",
         failed("The device identity did not respond. Select Refresh to try again.")},
        {"code of a failed load", "", "127", failed(GENERIC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHelper helper;
        helper.set("output", c.output);
        helper.set("code", c.code);
        // Standard error goes nowhere: a helper that writes much there neither blocks nor shows it.
        helper.set("stderr",
                   "Ulvenard Friends device sign-in: EOS_NoConnection\n" + std::string(200000, 'e'));
        auto social = make_social(helper.settings());
        // Each case also checks the exact bytes on the helper's input and that it ran once,
        // whatever the outcome.
        EXPECT_EQ(friends_identity_token(*social, std::nullopt), c.expected);
        EXPECT_EQ(read_file(helper.file("input")), EOS_INPUT);
        EXPECT_EQ(helper.runs(), 1u);
    }
}

TEST_F(IdentityToken, HelperEndedBySignalFailsPlainly) {
    ScriptedHelper helper;
    // The script kills itself with SIGSEGV, which becomes 128 plus the signal number and so the
    // generic message.
    helper.set("crash", "");
    auto social = make_social(helper.settings());
    EXPECT_EQ(friends_identity_token(*social, std::nullopt),
              Result<std::string>(fail(std::string(GENERIC))));
}

TEST_F(IdentityToken, NothingStartsWithoutCompleteSettingsOrHelper) {
    ScriptedHelper helper;
    SignInSettings incomplete = helper.settings();
    incomplete.eos_settings = "[eos]\nproduct_id=\"p\"\n";
    auto social = make_social(incomplete);
    Result<std::string> token = friends_identity_token(*social, std::nullopt);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), INCOMPLETE);
    // No pid file means the script never started, because settings are checked before spawning.
    EXPECT_FALSE(fs::exists(helper.file("pid")));

    SignInSettings missing = helper.settings();
    // A path that does not exist passes helper_path, which does not check it, and fails at spawn.
    missing.helper = helper.file("no-such-helper");
    auto other = make_social(missing);
    token = friends_identity_token(*other, std::nullopt);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "Could not start the Friends sign-in helper.");
}

bool process_is_gone(const fs::path& pid_file) {
    // Signal 0 only tests whether the process exists; ESRCH means it does not.
    pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(IdentityToken, HelperThatHangsIsKilledAtTheLimit) {
    ScriptedHelper helper;
    // The script execs sleep, so the recorded pid is the hanging process itself.
    helper.set("hang", "");
    SignInSettings settings = helper.settings();
    // Shorter than the real limit, yet long enough for the script to have started on a busy machine.
    settings.timeout = 5s;
    auto social = make_social(settings);
    Result<std::string> token = friends_identity_token(*social, std::nullopt);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), TIMED_OUT);
    ASSERT_TRUE(fs::exists(helper.file("pid")));
    EXPECT_TRUE(process_is_gone(helper.file("pid")));
}

TEST_F(IdentityToken, OverLongOutputIsRefusedWithoutWaitingForTheHelper) {
    ScriptedHelper helper;
    // 100000 bytes is far past 4097, so read_output stops early while the script still has output
    // to write.
    helper.set("output", std::string(100000, 'a'));
    helper.set("hang", "");
    auto social = make_social(helper.settings());
    // With the full limit: a reader that waited for the helper to end would report the time limit instead.
    Result<std::string> token = friends_identity_token(*social, std::nullopt);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), NOT_VERIFIED);
    // The refused helper is not left running, although it never ended on its own.
    EXPECT_TRUE(process_is_gone(helper.file("pid")));
}

TEST_F(IdentityToken, CachedTokenServesUntilTheServiceRefusesIt) {
    ScriptedHelper helper;
    helper.set("output", TOKEN);
    auto social = make_social(helper.settings());

    EXPECT_EQ(friends_identity_token(*social, std::nullopt).value_or(""), TOKEN);
    EXPECT_EQ(friends_identity_token(*social, std::nullopt).value_or(""), TOKEN);
    // A stale token other than the cached one means another call has already renewed it.
    EXPECT_EQ(friends_identity_token(*social, "older.token.text").value_or(""), TOKEN);
    EXPECT_EQ(helper.runs(), 1u);

    helper.set("output", "new.token.text");
    // Passing the cached token as stale forces a new run, whose output replaces the cached token.
    EXPECT_EQ(friends_identity_token(*social, TOKEN).value_or(""), "new.token.text");
    EXPECT_EQ(helper.runs(), 2u);
    EXPECT_EQ((*social->lock_token_cache()).token, "new.token.text");
}

TEST_F(IdentityToken, FailureIsRememberedForThreeSeconds) {
    ScriptedHelper helper;
    helper.set("code", "6");
    // A shared time point the test moves by hand, which the settings' clock returns.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    SignInSettings settings = helper.settings();
    settings.clock = [now] { return *now; };
    auto social = make_social(settings);
    const std::string timed_out = "Device sign-in timed out. Select Refresh to try again.";

    EXPECT_EQ(friends_identity_token(*social, std::nullopt), Result<std::string>(fail(timed_out)));
    {
        auto cache = social->lock_token_cache();
        EXPECT_FALSE(cache->token);
        ASSERT_TRUE(cache->failure);
        EXPECT_EQ(cache->failure->message, timed_out);
    }
    helper.set("code", "0");
    helper.set("output", TOKEN);
    *now += 2900ms;
    // At 2900 ms the failure is still replayed, and the helper, now set to succeed, does not run.
    EXPECT_EQ(friends_identity_token(*social, std::nullopt), Result<std::string>(fail(timed_out)));
    EXPECT_EQ(helper.runs(), 1u);
    *now += 100ms;
    // At exactly 3000 ms the window has closed, because the check is strictly less than
    // FAILURE_MEMORY.
    EXPECT_EQ(friends_identity_token(*social, std::nullopt).value_or(""), TOKEN);
    EXPECT_EQ(helper.runs(), 2u);
    auto cache = social->lock_token_cache();
    // A successful sign-in clears the remembered failure.
    EXPECT_FALSE(cache->failure);
}

TEST_F(IdentityToken, SignInOfARefusedTokenDropsIt) {
    ScriptedHelper helper;
    helper.set("output", TOKEN);
    auto social = make_social(helper.settings());
    ASSERT_TRUE(friends_identity_token(*social, std::nullopt));
    helper.set("code", "4");
    // The refused token was dropped before the failed sign-in, so only the failure remains.
    EXPECT_FALSE(friends_identity_token(*social, TOKEN));
    auto cache = social->lock_token_cache();
    EXPECT_FALSE(cache->token);
    EXPECT_TRUE(cache->failure);
}

TEST_F(IdentityToken, ConcurrentRequestsShareOneSignIn) {
    ScriptedHelper helper;
    helper.set("output", TOKEN);
    // The FIFO makes the script block in its read until the test writes to it.
    ASSERT_EQ(::mkfifo(helper.file("gate").c_str(), 0600), 0);
    auto social = make_social(helper.settings());

    // Both start as failures, so a thread that never assigns its result fails the checks below.
    Result<std::string> first = fail("");
    Result<std::string> second = fail("");
    std::thread one([&] { first = friends_identity_token(*social, std::nullopt); });
    // Opening the gate for writing returns once the helper has opened it for reading: the first sign-in is
    // then under way and holds the cache.
    int gate = ::open(helper.file("gate").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    std::thread two([&] { second = friends_identity_token(*social, std::nullopt); });
    // The first thread holds the cache lock for its whole sign-in, so a try-lock fails here.
    EXPECT_FALSE(social->try_lock_token_cache());
    // Releasing the gate lets the script finish. The second thread then finds the cached token, so
    // the helper runs only once.
    ASSERT_EQ(::write(gate, "go\n", 3), 3);
    ::close(gate);
    one.join();
    two.join();
    EXPECT_EQ(first.value_or(""), TOKEN);
    EXPECT_EQ(second.value_or(""), TOKEN);
    EXPECT_EQ(helper.runs(), 1u);
}

} // namespace
} // namespace ulvenard::social
