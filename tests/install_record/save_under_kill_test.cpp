/*
 * Starts the saver program again and again, kills it at a random moment after its first save, and
 * checks that the record left behind is, byte for byte, one of the two records the saver
 * alternates between and reads back as the matching library. The test blocks on the saver's
 * one-byte signal before its delay, so a record always exists when the kill lands. The counts of
 * each record seen are printed but not asserted.
 */
#include "saver_libraries.hpp"

#include "core/temp.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

TEST(SaveLibraryUnderKill, RecordIsAlwaysTheWholeOldOrTheWholeNew) {
    constexpr int KILLS = 200;
    auto root = TempFolder::create(platform::temp_folder(), "record-kill-");
    ASSERT_TRUE(root) << root.error();
    const fs::path record = root->path() / "com.ulvenard.launcher" / "install.json";
    const Library small = kill_test::small_library();
    const Library large = kill_test::large_library();
    // The byte comparison below holds only if save_library writes exactly what write_library
    // returns for the same library.
    const std::string small_bytes = write_library(small).value();
    const std::string large_bytes = write_library(large).value();

    // The moment of each kill is random: anywhere in the next two or three saves (each takes about 20 ms
    // here, most of it the flush), which cover every step of a save (the temporary file made, written,
    // flushed, renamed).
    std::mt19937 random(std::random_device{}());
    // Up to 50 ms, in microseconds.
    std::uniform_int_distribution<int> delay_us(0, 50000);
    int saw_small = 0;
    int saw_large = 0;
    for (int kill = 0; kill < KILLS; ++kill) {
        SCOPED_TRACE(kill);
        platform::SpawnOptions options;
        options.program = RECORD_SAVER_PROGRAM;
        options.arguments = {record.string()};
        options.stdout_mode = platform::Stdio::Pipe;
        auto child = platform::Child::spawn(options);
        ASSERT_TRUE(child) << child.error().text();
        platform::UniqueFd out = child->take_stdout();
        std::byte first[1];
        auto got = platform::read_some(out.get(), first);
        ASSERT_TRUE(got && *got == 1) << "the saver ended before its first save";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_TRUE(child->kill());
        auto status = child->wait();
        ASSERT_TRUE(status);

        // The record is read only after wait, so the killed saver can no longer change it.
        std::string bytes = read_bytes(record);
        bool is_small = bytes == small_bytes;
        bool is_large = bytes == large_bytes;
        // A torn or mixed record matches neither, and the failure reports its size.
        ASSERT_TRUE(is_small || is_large) << "a record of " << bytes.size() << " bytes";
        auto library = read_library(record);
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(*library, is_small ? small : large);
        saw_small += is_small;
        saw_large += is_large;
    }
    std::cout << "records seen after the kills: " << saw_small << " small, " << saw_large << " large\n";
}

} // namespace
} // namespace ulvenard::install
