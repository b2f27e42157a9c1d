/*
 * Checks the generated page table against an independent list of served paths and against the
 * lookup and decoding rules. Every entry must decode to its recorded size, carry the content type
 * of its extension, and be found only by its exact path. Damaged or mis-sized streams must be
 * refused. The served index page must reference only paths the table holds.
 */
#include "config/page_files.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace ulvenard::config {
namespace {

// Kept apart from the table, so a file added to or dropped from the page folder fails
// TableHoldsExactlyTheServedPaths; its 32 paths match PAGE_FILE_COUNT.
const std::vector<std::string> SERVED_PATHS = {
    "/index.html",
    "/launcher.js",
    "/friends.js",
    "/launcher.css",
    "/friends.css",
    "/ulvenard-logo.png",
    "/earth.png",
    "/moon.png",
    "/mars.png",
    "/note-icons/heart.png",
    "/note-icons/cave.png",
    "/note-icons/inventory.png",
    "/note-icons/pickaxe.png",
    "/note-icons/chest.png",
    "/note-icons/sapling.png",
    "/note-icons/sun.png",
    "/note-icons/butterfly.png",
    "/note-icons/home.png",
    "/note-icons/winter.png",
    "/note-icons/wheat.png",
    "/note-icons/daisy.png",
    "/note-icons/rocket.png",
    "/note-icons/multiplayer.svg",
    "/note-icons/chat.svg",
    "/note-icons/map.png",
    "/note-icons/stairs.png",
    "/friends-icons/grass.png",
    "/friends-icons/stone.png",
    "/friends-icons/gold.png",
    "/friends-icons/sun.png",
    "/friends-icons/chat.png",
    "/friends-icons/chat-unread.png",
};

// Records a non-fatal failure and returns an empty string, so a test can go on comparing results;
// the index-page test also reads an empty result as failure.
std::string served(std::string_view path) {
    const PageFile* file = find_page_file(PAGE_FILES, path);
    if (file == nullptr) {
        ADD_FAILURE() << path << " is not served";
        return {};
    }
    Result<std::string> bytes = decode_page_file(*file);
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return {};
    }
    return *bytes;
}

TEST(PageFiles, TableHoldsExactlyTheServedPaths) {
    std::set<std::string> table;
    for (const PageFile& file : PAGE_FILES) {
        table.insert(std::string(file.path));
    }
    // The table has 32 entries and the list 32 distinct paths, so equal sets also rule out a path
    // appearing twice in the table.
    EXPECT_EQ(table, std::set<std::string>(SERVED_PATHS.begin(), SERVED_PATHS.end()));
}

TEST(PageFiles, EveryFileDecodesToItsSizeWithTheTypeOfItsKind) {
    struct Case {
        std::string extension;
        std::string content_type;
    };
    const std::vector<Case> cases = {{".html", "text/html"},
                                     {".js", "text/javascript"},
                                     {".css", "text/css"},
                                     {".png", "image/png"},
                                     {".svg", "image/svg+xml"}};
    for (const PageFile& file : PAGE_FILES) {
        SCOPED_TRACE(std::string(file.path));
        Result<std::string> bytes = decode_page_file(file);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(bytes->size(), file.size);
        bool typed = false;
        for (const Case& c : cases) {
            if (file.path.ends_with(c.extension)) {
                EXPECT_EQ(file.content_type, c.content_type);
                typed = true;
            }
        }
        // A path with no known extension fails here rather than passing with whatever type it was
        // given.
        EXPECT_TRUE(typed);
        if (file.content_type == "image/png") {
            EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        }
    }
}

TEST(PageFiles, BothSunPicturesShareOneStream) {
    const PageFile* notes = find_page_file(PAGE_FILES, "/note-icons/sun.png");
    const PageFile* friends = find_page_file(PAGE_FILES, "/friends-icons/sun.png");
    ASSERT_NE(notes, nullptr);
    ASSERT_NE(friends, nullptr);
    EXPECT_EQ(notes->stream, friends->stream);
    EXPECT_EQ(served("/note-icons/sun.png"), served("/friends-icons/sun.png"));

    std::set<const unsigned char*> streams;
    for (const PageFile& file : PAGE_FILES) {
        streams.insert(file.stream);
    }
    // Of the 32 entries only the two sun pictures share bytes, so 31 distinct streams remain.
    EXPECT_EQ(streams.size(), 31u);
}

TEST(PageFiles, LookupMatchesTheWholePathExactly) {
    // No normalisation is done: a missing leading slash, other letter case, trailing slash, query
    // string, doubled slash or dot segment each misses.
    for (std::string path :
         {"index.html", "/Index.html", "/index.html/", "/index.htm", "//index.html", "/ui/index.html",
          "/note-icons", "/note-icons/", "/notes/0.1.0-alpha.md", "", "/index.html?x=1", "/./index.html"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(find_page_file(PAGE_FILES, path), nullptr);
    }
    for (const std::string& path : SERVED_PATHS) {
        const PageFile* file = find_page_file(PAGE_FILES, path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(file->path, path);
    }
}

TEST(PageFiles, DamagedStreamIsRefusedNotServedShort) {
    const PageFile* page = find_page_file(PAGE_FILES, "/index.html");
    ASSERT_NE(page, nullptr);
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
    struct Case {
        std::string name;
        PageFile file;
    };
    // The mis-sized cases reuse the index page's real stream. Recorded one short, the buffer
    // exactly fits the full page and decoding reports recorded + 1. Recorded one long, decoding
    // reports recorded - 1. Either mismatch must be refused.
    const std::vector<Case> cases = {
        {"not brotli", PageFile{"/x", "text/html", garbage, sizeof garbage, 10}},
        {"cut short", PageFile{"/x", "text/html", page->stream, page->stream_size / 2, page->size}},
        {"longer than recorded",
         PageFile{"/x", "text/html", page->stream, page->stream_size, page->size - 1}},
        {"shorter than recorded",
         PageFile{"/x", "text/html", page->stream, page->stream_size, page->size + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> bytes = decode_page_file(c.file);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), "The page file /x is damaged.");
    }
}

TEST(PageFiles, PageDeclaresHtmlAndItsReferencesResolveInsideTheSet) {
    std::string page = served("/index.html");
    ASSERT_FALSE(page.empty());
    // Only the first line is lower-cased, so the doctype check ignores letter case.
    std::string first_line = page.substr(0, page.find('\n'));
    std::string lowered;
    for (char c : first_line) {
        lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(lowered.starts_with("<!doctype html>")) << first_line;

    // Captures href and src values holding no '#' or ':', so fragment links and links with a
    // scheme are skipped.
    std::regex reference(R"re((?:href|src)="([^"#:]+)")re");
    int count = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator();
         ++it) {
        std::string target = (*it)[1];
        // Both ./launcher.css and launcher.css become /launcher.css before the lookup.
        if (target.starts_with("./")) {
            target = target.substr(2);
        }
        if (!target.starts_with("/")) {
            target = "/" + target;
        }
        EXPECT_NE(find_page_file(PAGE_FILES, target), nullptr) << (*it)[1];
        ++count;
    }
    EXPECT_GE(count, 3); // both style sheets and the module
}

} // namespace
} // namespace ulvenard::config
