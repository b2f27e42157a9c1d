// The sign-in entry as a desktop session reads it: GLib's own desktop-entry loader opens the entry the
// launcher wrote and starts it, and the program that runs is the launcher at exactly its path, with no
// arguments, whatever characters the path holds.

#include "core/temp.hpp"
#include "main/launch_at_startup.hpp"
#include "platform/folders.hpp"
#include "support/files.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

namespace ulvenard {
namespace {

namespace fs = std::filesystem;

TEST(AutostartEntry, TheSessionStartsExactlyTheLauncher) {
    // GLib checks that the entry's program exists before it undoes "%%", so the folders with a percent sign
    // are the ones whose entry must name another program first.
    const std::vector<std::string> folders = {
        "plain",
        "100%",
        "100%c",
        "50%u off",
        "%% and %f %U",
        "100%=all a=b",
        "with space",
        "\"quoted\"",
        "$HOME and ${PATH}",
        "`touch pwned` $(id)",
        "back\\slash and \\\\ two",
        "line\nfeed and\ttab",
        "' ; & | < > * ? # ~ ( )",
        "\\s\\n escapes",
    };
    TempFolder root = TempFolder::create(platform::temp_folder(), "autostart-launch-").value();
    const fs::path report = root.path() / "report";
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        fs::path launcher = root.path() / folder / "ulvenard-launcher";
        fs::create_directories(launcher.parent_path());
        {
            std::ofstream script(launcher);
            script << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$0\" > '" << report.string() << "'\n";
        }
        ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
        fs::remove(report);

        fs::path entry = root.path() / "autostart" / "com.ulvenard.launcher.desktop";
        ASSERT_TRUE(main::write_launch_at_startup(entry, launcher, true));
        // What the status reads back is this entry, the one that starts this launcher.
        EXPECT_EQ(main::read_launch_at_startup(entry, launcher), Result<bool>(true));
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr);
        GPid pid = 0;
        GError* error = nullptr;
        gboolean launched = g_desktop_app_info_launch_uris_as_manager(
            info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
            [](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; }, &pid,
            &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error ? error->message : "");
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(testing::read_bytes(report), "0\n" + launcher.string() + "\n");
    }
}

} // namespace
} // namespace ulvenard
