// The parts of patching that need no butler process; tests/butler runs the stand-in tool itself.

#include "install/butler.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;

// The folder side is compared after separator cleanup but with case intact: a trailing slash or a
// doubled slash still matches, "/Exports" does not, and only the extension ignores case.
// "Game.zipx", a bare "zip" and the dotfile ".zip" have no "zip" extension, and "data/pack.zip"
// lies one level too deep.
TEST(IsExportZip, OnlyZipArchivesDirectlyInTheFolder) {
    struct Case {
        fs::path path;
        fs::path folder;
        bool expected;
    };
    const Case cases[] = {
        {"/exports/1.0.0/Game.zip", "/exports/1.0.0", true},
        {"/exports/1.0.0/Game.ZIP", "/exports/1.0.0", true},
        {"/exports/1.0.0/extras.Zip", "/exports/1.0.0", true},
        {"/exports/1.0.0/old.zip", "/exports/1.0.0/", true},
        {"/exports/1.0.0/a.b.zip", "/exports//1.0.0", true},
        {"/exports/1.0.0/data/pack.zip", "/exports/1.0.0", false},
        {"/exports/1.0.0/Game.zipx", "/exports/1.0.0", false},
        {"/exports/1.0.0/Game.zi", "/exports/1.0.0", false},
        {"/exports/1.0.0/zip", "/exports/1.0.0", false},
        {"/exports/1.0.0/.zip", "/exports/1.0.0", false},
        {"/exports/1.0.0/Game.zip", "/exports/1.0.1", false},
        {"/exports/1.0.0/Game.zip", "/Exports/1.0.0", false},
        {"/", "/", false},
        {"", "", false},
    };
    // SCOPED_TRACE labels each failure with its own case, so one failed entry does not hide which
    // path broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " in " + c.folder.string());
        EXPECT_EQ(is_export_zip(c.path, c.folder), c.expected);
    }
}

// The boundary pair shows the rule: 2147483647 has the highest bit clear and stays decimal, while
// 0x80000000, the smallest value with it set, is written in hexadecimal. So is 3221225477, which
// is 0xc0000005 once cast to a negative int.
TEST(ButlerExitText, CodesInDecimalOrHexadecimalAndSignalsByName) {
    struct Case {
        platform::ExitStatus status;
        std::string text;
    };
    const Case cases[] = {
        {{1, std::nullopt}, "exit code: 1"},
        {{255, std::nullopt}, "exit code: 255"},
        {{2147483647, std::nullopt}, "exit code: 2147483647"},
        {{static_cast<int>(3221225477u), std::nullopt}, "exit code: 0xc0000005"},
        {{static_cast<int>(0x80000000u), std::nullopt}, "exit code: 0x80000000"},
        {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
        {{std::nullopt, SIGSEGV}, "signal: 11 (SIGSEGV)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(butler_exit_text(c.status), c.text);
    }
}

// The expected path is rebuilt from executable_path itself, so the test fails there first if the
// running executable cannot be located.
TEST(ButlerPath, ButlerBesideTheRunningExecutable) {
    auto path = butler_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, platform::executable_path().value().parent_path() / "butler");
}

// The checkpoints folder is the download folder joined with "checkpoints". The patch comes before
// the old build, which is the last argument.
TEST(ButlerApplyArguments, InTheOrderButlerReadsThem) {
    EXPECT_EQ(butler_apply_arguments("/games/Ulvenard/1.0.0", "/games/Ulvenard/.tmpAbc123",
                                     "/games/Ulvenard/build-Xyz789", "/games/Ulvenard/.tmpAbc123/release.pwr",
                                     "/games/Ulvenard/.tmpAbc123/release.pwr.sig"),
              (std::vector<std::string>{"apply", "--staging-dir", "/games/Ulvenard/.tmpAbc123/checkpoints",
                                        "--dir", "/games/Ulvenard/build-Xyz789", "--signature",
                                        "/games/Ulvenard/.tmpAbc123/release.pwr.sig",
                                        "/games/Ulvenard/.tmpAbc123/release.pwr", "/games/Ulvenard/1.0.0"}));
}

} // namespace
} // namespace ulvenard::install
