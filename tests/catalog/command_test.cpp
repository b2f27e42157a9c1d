// `list_downloads` as the page calls it: through the dispatcher with the launcher's own command bodies.

#include "core/temp.hpp"
#include "framework/testing.hpp"
#include "main/command_bodies.hpp"
#include "main/dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ulvenard::main {
namespace {

namespace fs = std::filesystem;

// A 64-character hex text made of one repeated digit, the length of a SHA-256 digest in hex;
// digest('a') is 64 letters a.
std::string digest(char digit) {
    return std::string(64, digit);
}

// A relay address on the loopback host whose last segment is that digest plus the extension, e.g.
// relay('b', ".pwr.sig") ends in 64 letters b followed by ".pwr.sig".
std::string relay(char digit, const char* extension) {
    return "http://127.0.0.1:9000/0123456789abcdef0123456789abcdef/preview/windows-x64/" + digest(digit) +
           extension;
}

// The catalog lists one release whose patch digest is all 'a' and signature digest all 'b'; a
// second call names a file that does not exist, to check the error reply.
TEST(ListDownloadsCommand, AnswersThePrivateCatalogOrItsError) {
    auto folder = TempFolder::create(fs::temp_directory_path(), "list-downloads-test-");
    ASSERT_TRUE(folder) << folder.error();
    const fs::path catalog = folder->path() / "preview.json";
    std::ofstream(catalog)
        << R"({"schema":1,"releases":[{"version":"0.2.0-preview.1","full":{"patch":{"url":")" +
               relay('a', ".pwr") + R"(","bytes":1,"sha256":")" + digest('a') + R"("},"signature":{"url":")" +
               relay('b', ".pwr.sig") + R"(","bytes":1,"sha256":")" + digest('b') + R"("}}}]})";

    framework::UiThread ui;
    framework::ReplyRecorder replies(&ui);
    auto app =
        framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster());
    const CommandBodies bodies = launcher_command_bodies();
    // Both commands are dispatched on the UI thread, tagged "found" and "gone"; the test then
    // waits outside it for both replies.
    ui.run([&] {
        auto found = replies.call("list_downloads", framework::Json{{"catalog", catalog.string()}}, "found");
        EXPECT_TRUE(dispatch_command(bodies, app, found));
        auto missing = replies.call(
            "list_downloads", framework::Json{{"catalog", (folder->path() / "gone.json").string()}}, "gone");
        EXPECT_TRUE(dispatch_command(bodies, app, missing));
    });
    ASSERT_TRUE(replies.wait_for(2));

    const auto found = replies.reply("found");
    ASSERT_TRUE(found.reply.ok) << found.reply.value.dump();
    // The id is the signature's digest ('b'), not the patch's ('a').
    EXPECT_EQ(found.reply.value.dump(), R"([{"version":"0.2.0-preview.1","id":")" + digest('b') + R"("}])");
    const auto gone = replies.reply("gone");
    EXPECT_FALSE(gone.reply.ok);
    // The error text is the fixed message followed by the system's own text for the missing file.
    EXPECT_EQ(gone.reply.value, "Could not read the release catalog. No such file or directory");
}

} // namespace
} // namespace ulvenard::main
