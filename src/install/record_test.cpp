/*
 * Checks the install record from both ends: the exact bytes write_library produces and how it
 * escapes strings, the strict rules of parse_library with the reader's fault messages, the move of
 * a flattened current installation into `versions`, and the calls save_library makes on disk.
 * Golden strings are built from sample_entry and SAMPLE_MEMBERS, so the writer's member order is
 * pinned in one place. The disk tests work in a fresh temporary folder for each fixture. They use
 * platform::FileFaults to make the n-th call of a chosen file operation fail with a chosen error.
 * The path test sets XDG_DATA_HOME and puts back the previous value at the end.
 */
#include "install/record.hpp"

#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

// Hashes of the documented 64-digit length. Reading never checks a hash, so the reading tests get
// by with "x".
const std::string HASH_A = std::string(64, 'a');
const std::string HASH_B = std::string(64, 'b');

// Source and build folders are built from the version text, so entries made with different
// versions differ in `build` and never count as the same installation during migration. `value()`
// throws if the text does not parse as a version.
Installed sample_entry(std::string_view version = "0.9.0") {
    Installed entry;
    entry.source = "/exports/" + std::string(version);
    entry.parent = "/games";
    entry.build = "/games/Ulvenard/" + std::string(version);
    entry.version = core::Version::parse(version).value();
    entry.files = {GameFile{"Ulvenard.exe", 12, HASH_A}, GameFile{"Ulvenard.pck", 34, HASH_B}};
    return entry;
}

// The one serialisation of sample_entry("0.9.0") the writer may produce.
const std::string SAMPLE_MEMBERS =
    R"("source":"/exports/0.9.0","parent":"/games","build":"/games/Ulvenard/0.9.0","version":"0.9.0",)"
    R"("archive":null,"rolling":false,"executable":"Ulvenard.exe","files":[)"
    R"({"relative":"Ulvenard.exe","bytes":12,"sha256":")" +
    HASH_A + R"("},{"relative":"Ulvenard.pck","bytes":34,"sha256":")" + HASH_B + R"("}])";

// Each fixture gets its own folder under the system temporary folder; `value()` stops the test at
// once if it cannot be created.
TempFolder fresh_folder() {
    return TempFolder::create(platform::temp_folder(), "record-test-").value();
}

// ---- the written form ----

TEST(WriteLibrary, GoldenBytes) {
    // The current installation also listed in `versions`, the state read_library always leaves
    // behind, so the golden bytes show it written twice.
    Library only_entry;
    only_entry.current = sample_entry();
    only_entry.versions = {sample_entry()};

    // Sets every optional field: a pre-release with build metadata, an archive, a download id, the
    // rolling flag, a non-default executable, and the largest 64-bit size, which must come out as
    // all 20 digits.
    Installed full = sample_entry("1.0.0-beta.2+exp.7");
    full.source = "ulvenard-official";
    full.archive = "/archive";
    full.download_id = std::string(64, 'c');
    full.rolling = true;
    full.executable = "ZodeZIV.exe";
    full.files = {GameFile{"data/music.ogg", 18446744073709551615ull, HASH_A}};
    Library everything;
    everything.versions = {full};
    everything.preferred_parent = "/games";
    everything.play_target = "/games/Ulvenard/1.0.0-beta.2+exp.7";

    struct Case {
        std::string name;
        Library library;
        std::string bytes;
    };
    // For an empty Library the writer omits `preferred_parent` because it is absent, but always
    // writes `play_target`, as null. Within an entry, `archive` is written as null while an absent
    // `download_id` is left out.
    const Case cases[] = {
        {"empty", Library{}, R"({"versions":[],"play_target":null})"},
        // The current installation is written twice: flattened at the top and as its entry.
        {"current is the only entry", only_entry,
         "{" + SAMPLE_MEMBERS + R"(,"versions":[{)" + SAMPLE_MEMBERS + R"(}],"play_target":null})"},
        {"every optional field", everything,
         R"({"versions":[{"source":"ulvenard-official","parent":"/games",)"
         R"("build":"/games/Ulvenard/1.0.0-beta.2+exp.7","version":"1.0.0-beta.2+exp.7","archive":"/archive",)"
         R"("download_id":")" +
             std::string(64, 'c') +
             R"(","rolling":true,"executable":"ZodeZIV.exe","files":[{"relative":"data/music.ogg",)"
             R"("bytes":18446744073709551615,"sha256":")" +
             HASH_A +
             R"("}]}],"preferred_parent":"/games","play_target":"/games/Ulvenard/1.0.0-beta.2+exp.7"})"},
    };
    // `value()` throws if the writer fails, so a refused library shows up as an error here rather
    // than as a byte mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_library(c.library).value(), c.bytes);
    }
}

TEST(WriteLibrary, EscapesStringsByTheTable) {
    struct Case {
        std::string text;
        std::string written;
    };
    // The last case covers two-, three- and four-byte UTF-8 sequences, all valid, so put_path
    // accepts them and copies them byte for byte.
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00", 1), R"("\u0000")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x0b", R"("\u000b")"},
        {"/a/b", R"("/a/b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    // Each text is carried by `play_target`, the one member of an empty Library that is written
    // whenever it is set, so the expected bytes differ only in the escaped string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Library library;
        library.play_target = fs::path(c.text);
        EXPECT_EQ(write_library(library).value(), R"({"versions":[],"play_target":)" + c.written + "}");
        // What is written reads back as the same text.
        EXPECT_EQ(parse_library(*write_library(library)).value().play_target, fs::path(c.text));
    }
}

// Each function damages one path field of an otherwise valid library. Every path goes through
// put_path, so each one must fail with PATH_NOT_UTF8 rather than TEXT_NOT_UTF8.
TEST(WriteLibrary, RefusesPathsThatAreNotUtf8) {
    std::vector<std::function<void(Library&)>> spoil = {
        [](Library& l) { l.versions[0].build = "/games/Ulvenard/\xff"; },
        [](Library& l) { l.versions[0].files[0].relative = "data/\xc3"; },
        [](Library& l) { l.current->source = "/exports/\xed\xa0\x80"; }, // an encoded surrogate
        [](Library& l) { l.preferred_parent = "/games\x80"; },
        [](Library& l) { l.versions[0].archive = "/\xfe"; },
    };
    // A fresh library on every pass keeps exactly one damaged field in play. The flattened
    // `current` is written first, so its bad `source` fails before `versions` is reached.
    for (std::size_t i = 0; i < spoil.size(); ++i) {
        SCOPED_TRACE(i);
        Library library;
        library.current = sample_entry();
        library.versions = {sample_entry()};
        spoil[i](library);
        auto written = write_library(library);
        // ASSERT rather than EXPECT, so that `error()` is never read on a success.
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), PATH_NOT_UTF8);
    }
}

// ---- reading ----

// A file holding `entry_json` as the only element of "versions".
std::string with_entry(std::string_view entry_json) {
    // Only "versions" is present at the top level, so nothing is set aside for the flattened
    // current installation.
    return R"({"versions":[)" + std::string(entry_json) + "]}";
}

// A one-file list whose hash "x" is accepted because reading does not validate sha256.
const std::string ENTRY_FILES = R"([{"relative":"Ulvenard.exe","bytes":12,"sha256":"x"}])";

// Holds the four required members; `extra` must begin with a comma, or be empty, to stay valid
// JSON.
std::string entry_object(std::string_view extra) {
    return R"({"source":"/s","parent":"/p","build":"/p/Ulvenard/b","files":)" + ENTRY_FILES +
           std::string(extra) + "}";
}

// Every case must fail through parse_library, with RECORD_READ_FAILED in front of the reader's own
// message.
TEST(ReadLibrary, RefusesFaultsWithTheReadSentence) {
    struct Case {
        std::string name;
        std::string text;
        std::string fault; // part of the reader's message
    };
    const std::string deep_kept = std::string(127, '[') + std::string(127, ']');
    // Missing keys are reported in the order of REQUIRED_INSTALLED_FIELDS. "{}" therefore names
    // "source", and an entry with only source and files names "parent". Positional lengths are
    // checked against INSTALLED_FIELDS (9) and GAME_FILE_FIELDS (3): eight values end at index 8
    // and give wrong_length, while a tenth value reaches index 9 and gives too_many_elements.
    const Case cases[] = {
        {"empty file", "", "line 1 column 1"},
        {"byte-order mark", "\xef\xbb\xbf{}", "line 1 column 1"},
        {"array at the top", "[]", "expected Library"},
        {"null at the top", "null", "expected Library"},
        {"string at the top", R"("x")", "expected Library"},
        {"second value", "{} {}", "line 1 column 4"},
        {"trailing comma", R"({"versions":[],})", "line 1"},
        {"versions null", R"({"versions":null})", "invalid type: null"},
        {"versions object", R"({"versions":{}})", "invalid type"},
        {"preferred_parent number", R"({"preferred_parent":5})", "invalid type: integer"},
        {"play_target boolean", R"({"play_target":true})", "invalid type"},
        {"versions twice", R"({"versions":[],"versions":[]})", "repeated key \"versions\""},
        {"play_target twice", R"({"play_target":null,"play_target":null})", "repeated key \"play_target\""},
        {"preferred_parent twice", R"({"preferred_parent":"/a","preferred_parent":"/a"})", "repeated key"},
        {"entry not an object", with_entry("5"), "expected Installed"},
        {"entry without anything", with_entry("{}"), "missing key \"source\""},
        {"entry without parent and build", with_entry(R"({"source":"/s","files":[]})"),
         "missing key \"parent\""},
        {"entry without files", with_entry(R"({"source":"/s","parent":"/p","build":"/b"})"),
         "missing key \"files\""},
        {"entry with source null", with_entry(R"({"source":null,"parent":"/p","build":"/b","files":[]})"),
         "invalid type: null"},
        {"entry with rolling null", with_entry(entry_object(R"(,"rolling":null)")), "invalid type: null"},
        {"entry with rolling text", with_entry(entry_object(R"(,"rolling":"yes")")), "invalid type: string"},
        {"entry with executable null", with_entry(entry_object(R"(,"executable":null)")),
         "invalid type: null"},
        {"entry with files null", with_entry(R"({"source":"/s","parent":"/p","build":"/b","files":null})"),
         "invalid type: null"},
        {"entry with two-number version", with_entry(entry_object(R"(,"version":"1.2")")), "line 1"},
        {"entry with a key twice", with_entry(entry_object(R"(,"rolling":true,"rolling":false)")),
         "repeated key \"rolling\""},
        {"positional entry of eight", with_entry(R"(["/s","/p","/b",null,null,null,false,"Ulvenard.exe"])"),
         "invalid length 8, expected Installed with 9 elements"},
        {"positional entry of ten",
         with_entry(R"(["/s","/p","/b",null,null,null,false,"Ulvenard.exe",[],1])"),
         "too many elements, expected Installed with 9 elements"},
        {"positional entry with rolling null",
         with_entry(R"(["/s","/p","/b",null,null,null,null,"U.exe",[]])"), "invalid type: null"},
        {"file of two values", with_entry(R"({"source":"/s","parent":"/p","build":"/b","files":[["a",1]]})"),
         "invalid length 2, expected GameFile with 3 elements"},
        {"file of four values",
         with_entry(R"({"source":"/s","parent":"/p","build":"/b","files":[["a",1,"h",2]]})"),
         "too many elements, expected GameFile with 3 elements"},
        {"file not an object", with_entry(R"({"source":"/s","parent":"/p","build":"/b","files":["a"]})"),
         "expected GameFile"},
        {"file without sha256",
         with_entry(R"({"source":"/s","parent":"/p","build":"/b","files":[{"relative":"a","bytes":1}]})"),
         "missing key \"sha256\""},
        {"file without relative and bytes",
         with_entry(R"({"source":"/s","parent":"/p","build":"/b","files":[{"sha256":"h"}]})"),
         "missing key \"relative\""},
        {"file with a key twice",
         with_entry(
             R"({"source":"/s","parent":"/p","build":"/b","files":[{"relative":"a","relative":"a"}]})"),
         "repeated key \"relative\""},
        {"negative size", with_entry(R"(["/s","/p","/b",null,null,null,false,"U.exe",[["a",-1,"h"]]])"),
         "invalid value"},
        {"size written -0", with_entry(R"(["/s","/p","/b",null,null,null,false,"U.exe",[["a",-0,"h"]]])"),
         "invalid value: integer -0, expected an unsigned 64-bit integer"},
        {"fractional size", with_entry(R"(["/s","/p","/b",null,null,null,false,"U.exe",[["a",1.5,"h"]]])"),
         "invalid type"},
        {"size with exponent", with_entry(R"(["/s","/p","/b",null,null,null,false,"U.exe",[["a",1e3,"h"]]])"),
         "invalid type"},
        {"size above 64 bits",
         with_entry(R"(["/s","/p","/b",null,null,null,false,"U.exe",[["a",18446744073709551616,"h"]]])"),
         "out of range"},
        {"lone surrogate escape", R"({"play_target":"\ud800"})", "line 1"},
        {"bad escape", R"({"play_target":"\x"})", "line 1"},
        {"raw control character", "{\"play_target\":\"a\nb\"}", "line"},
        // Kept aside at the top level: held to the nesting limit even though nothing reads it.
        {"128 levels under an unknown top-level key",
         R"({"other":)" + std::string(127, '[') + std::string(127, ']') + "}", "line 1"},
        {"128 levels under a member of the current installation",
         R"({"files":)" + std::string(127, '[') + std::string(127, ']') + "}", "line 1"},
    };
    // Only a fragment of the message is compared, so the reader's wording around it may change
    // without breaking these cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto library = parse_library(c.text);
        ASSERT_FALSE(library);
        EXPECT_TRUE(library.error().starts_with(RECORD_READ_FAILED)) << library.error();
        EXPECT_NE(library.error().find(c.fault), std::string::npos) << library.error();
    }
    // One level less is within the limit.
    EXPECT_TRUE(parse_library(R"({"other":)" + std::string(126, '[') + std::string(126, ']') + "}"));
}

// Reads entries in both the object and the positional form and compares them with Installed values
// built field by field.
TEST(ReadLibrary, ReadsDefaultsAndBothForms) {
    // Only the four required fields are set. The rest keep their defaults: no version, archive or
    // download id, rolling false, and DEFAULT_EXECUTABLE.
    Installed plain;
    plain.source = "/s";
    plain.parent = "/p";
    plain.build = "/p/Ulvenard/b";
    plain.files = {GameFile{"Ulvenard.exe", 12, "x"}};

    // A copy of `plain` with every optional field set, matched by the "every member" and
    // "positional entry with every value" cases.
    Installed described = plain;
    described.version = core::Version::parse("1.0.0-rc.1+b.2").value();
    described.archive = "/archive";
    described.download_id = "d";
    described.rolling = true;
    described.executable = "ZodeZIV.exe";

    struct Case {
        std::string name;
        std::string text;
        std::vector<Installed> versions;
    };
    // Explicit nulls for version, archive and download_id read the same as absent members. Member
    // order does not matter in the object form, and a GameFile may be positional inside an object
    // entry.
    const Case cases[] = {
        {"defaults of absent members", with_entry(entry_object("")), {plain}},
        {"null optional members",
         with_entry(entry_object(R"(,"version":null,"archive":null,"download_id":null)")),
         {plain}},
        {"every member",
         with_entry(entry_object(R"(,"version":"1.0.0-rc.1+b.2","archive":"/archive",)"
                                 R"("download_id":"d","rolling":true,"executable":"ZodeZIV.exe")")),
         {described}},
        {"members in another order",
         with_entry(R"({"files":)" + ENTRY_FILES +
                    R"(,"build":"/p/Ulvenard/b","parent":"/p","source":"/s"})"),
         {plain}},
        {"unknown members skipped", with_entry(entry_object(R"(,"future":{"a":[1,2,{"b":null}]})")), {plain}},
        {"positional entry",
         with_entry(R"(["/s","/p","/p/Ulvenard/b",null,null,null,false,"Ulvenard.exe",)" + ENTRY_FILES + "]"),
         {plain}},
        {"positional entry with every value",
         with_entry(R"(["/s","/p","/p/Ulvenard/b","1.0.0-rc.1+b.2","/archive","d",true,"ZodeZIV.exe",)"
                    R"([["Ulvenard.exe",12,"x"]]])"),
         {described}},
        {"positional file in an object entry",
         with_entry(
             R"({"source":"/s","parent":"/p","build":"/p/Ulvenard/b","files":[["Ulvenard.exe",12,"x"]]})"),
         {plain}},
        {"unknown member in a file",
         with_entry(R"({"source":"/s","parent":"/p","build":"/p/Ulvenard/b",)"
                    R"("files":[{"sha256":"x","extra":[],"bytes":12,"relative":"Ulvenard.exe"}]})"),
         {plain}},
        {"escapes decoded",
         with_entry(
             R"({"source":"/s","parent":"/p","build":"\/p\/Ulvenard\/b","files":[["Ulvenard.\u0065xe",12,"x"]]})"),
         {plain}},
        {"whitespace around and inside", " \t\r\n" + with_entry(entry_object("")) + " \n", {plain}},
    };
    // None of these texts has Installed keys at the top level, so `current` must stay empty and
    // migration adds nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto library = parse_library(c.text);
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(library->versions, c.versions);
        EXPECT_FALSE(library->current);
    }

    // Both ends of the unsigned 64-bit range are accepted as file sizes.
    auto sizes = parse_library(with_entry(
        R"({"source":"/s","parent":"/p","build":"/b","files":[["a",18446744073709551615,"h"],["b",0,"h"]]})"));
    ASSERT_TRUE(sizes) << sizes.error();
    EXPECT_EQ(sizes->versions[0].files[0].bytes, 18446744073709551615ull);
    EXPECT_EQ(sizes->versions[0].files[1].bytes, 0u);

    auto surrogates = parse_library(R"({"play_target":"\ud83d\ude00 caf\u00e9"})");
    ASSERT_TRUE(surrogates) << surrogates.error();
    EXPECT_EQ(surrogates->play_target, fs::path("\xf0\x9f\x98\x80 caf\xc3\xa9"));

    // A record with no members at all is the default Library; "versions" is not required.
    auto empty = parse_library("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Library{});

    // "unknown" is not one of INSTALLED_KEYS, so its value is kept only for checking and never set
    // aside; `current` stays empty.
    auto locations =
        parse_library(R"({"unknown":1,"preferred_parent":"/g","play_target":null,"versions":[]})");
    ASSERT_TRUE(locations);
    EXPECT_EQ(locations->preferred_parent, fs::path("/g"));
    EXPECT_FALSE(locations->play_target);
}

// Unknown members inside an entry go through skip_value, which this test shows handles 100,000
// levels of nesting. A value that is actually read, such as "versions", is held to the reader's
// nesting limit instead.
TEST(ReadLibrary, SkipsUnknownValuesOfAnEntryAtAnyDepth) {
    const std::size_t levels = 100'000;
    std::string deep = std::string(levels, '[') + std::string(levels, ']');
    auto library = parse_library(with_entry(entry_object(R"(,"future":)" + deep)));
    ASSERT_TRUE(library) << library.error();
    ASSERT_EQ(library->versions.size(), 1u);
    EXPECT_EQ(library->versions[0].build, fs::path("/p/Ulvenard/b"));

    // Read or kept values are held to the limit; that is a read fault, not a crash.
    auto held = parse_library(R"({"versions":)" + deep + "}");
    // Going past the limit is a reported read failure carrying the usual sentence.
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().starts_with(RECORD_READ_FAILED));
}

// Each top-level set of Installed members has one fault. read_library_text ignores a failure of
// read_installed_members over the members set aside, so the record still reads and only `current`
// is lost.
TEST(ReadLibrary, FlattenedCurrentIsDroppedOnAnyFault) {
    // The four required members, written flat at the top level as older records held them.
    const std::string top = R"("source":"/s","parent":"/p","build":"/p/Ulvenard/b","files":)" + ENTRY_FILES;
    // An entry with the same build as `top`, so even a valid `current` would not have been
    // appended.
    const std::string listed = R"("versions":[)" + entry_object("") + "]";
    struct Case {
        std::string name;
        std::string text;
    };
    // "source twice" is allowed at the top level, which opens with Repeats::Allow, but the repeat
    // makes the gathered members fail. "no source" fails on the first missing required key.
    const Case cases[] = {
        {"rolling is text", "{" + top + R"(,"rolling":"yes",)" + listed + "}"},
        {"source twice", "{" + top + R"(,"source":"/t",)" + listed + "}"},
        {"no source", R"({"parent":"/p","build":"/p/Ulvenard/b","files":[],)" + listed + "}"},
        {"two-number version", "{" + top + R"(,"version":"1.2",)" + listed + "}"},
        {"bad file", R"({"source":"/s","parent":"/p","build":"/b","files":[["a",1]],)" + listed + "}"},
        {"executable null", "{" + top + R"(,"executable":null,)" + listed + "}"},
    };
    // The listed entry must survive every fault in the flattened members unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto library = parse_library(c.text);
        ASSERT_TRUE(library) << library.error();
        EXPECT_FALSE(library->current);
        ASSERT_EQ(library->versions.size(), 1u);
        EXPECT_EQ(library->versions[0].build, fs::path("/p/Ulvenard/b"));
    }
}

// The flattened members are taken from real writer output, so the test follows the writer's member
// order.
TEST(ReadLibrary, MigratesTheCurrentInstallationIntoVersions) {
    Installed current = sample_entry("1.0.0");
    Installed other = sample_entry("0.9.0");
    // Aggregate order is current, versions, preferred_parent, play_target. The text then starts
    // with "{" and the flattened members, which end just before ,"versions".
    std::string current_members = write_library(Library{current, {current}, {}, {}}).value();
    // The flattened members alone: everything before "versions".
    current_members = current_members.substr(1, current_members.find(R"(,"versions")") - 1);
    // The serialisation of sample_entry("0.9.0"), which is `other`.
    std::string other_object = "{" + SAMPLE_MEMBERS + "}";

    // Without "versions", or with other builds only: the current installation is appended.
    auto alone = parse_library("{" + current_members + "}");
    // With no "versions" at all, the current installation becomes the only entry.
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->current, current);
    EXPECT_EQ(alone->versions, std::vector<Installed>{current});

    // The append goes after the listed builds, so `other` stays first and `current` becomes last,
    // keeping the oldest-first order.
    auto appended = parse_library("{" + current_members + R"(,"versions":[)" + other_object + "]}");
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->versions, (std::vector<Installed>{other, current}));

    // The same build by path equality, even with other fields: nothing changes.
    Installed listed = current;
    // A doubled separator and a trailing slash still name the same build under paths_equal; the
    // flag change shows the listed entry is not replaced.
    listed.build = "/games//Ulvenard/1.0.0/";
    listed.rolling = true;
    std::string listed_object = write_library(Library{{}, {listed}, {}, {}}).value();
    // 13 is the length of {"versions":[ with which an empty-current library starts. The cut ends
    // before ],"play_target", which leaves just the one entry object.
    listed_object = listed_object.substr(13, listed_object.find(R"(],"play_target")") - 13);
    auto kept = parse_library("{" + current_members + R"(,"versions":[)" + listed_object + "]}");
    ASSERT_TRUE(kept) << kept.error();
    // Nothing is appended and nothing is merged: the listed entry keeps rolling = true while
    // `current` keeps its own fields.
    EXPECT_EQ(kept->versions, std::vector<Installed>{listed});
    EXPECT_EQ(kept->current, current);
}

// ---- the record on disk ----

class RecordFile : public ::testing::Test {
protected:
    // Only the root exists at first; the launcher folder and the record inside it are left for
    // each test to create.
    TempFolder m_root = fresh_folder();
    fs::path m_folder = m_root.path() / "com.ulvenard.launcher";
    fs::path m_record = m_folder / "install.json";

    // Version 1.0.0 is current and also listed last, the shape migration leaves behind.
    // play_target stays absent.
    Library sample_library() const {
        Library library;
        library.current = sample_entry("1.0.0");
        library.versions = {sample_entry("0.9.0"), sample_entry("1.0.0")};
        library.preferred_parent = "/games";
        return library;
    }
};

// Each path fails as not found, including one whose parent is a regular file; read_library must
// give an empty Library for all three.
TEST_F(RecordFile, MissingRecordReadsAsEmpty) {
    struct Case {
        std::string name;
        fs::path path;
    };
    // A regular file, so that the third case has a path running through it.
    write_bytes(m_root.path() / "plain-file", "x");
    const Case cases[] = {
        {"no file", m_root.path() / "install.json"},
        {"no folder", m_folder / "install.json"},
        {"a file where a folder should be", m_root.path() / "plain-file" / "install.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto library = read_library(c.path);
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(*library, Library{});
    }
}

// A failure other than not-found must come back as RECORD_OPEN_FAILED followed by the system's
// text. A folder in the record's place gives EISDIR.
TEST_F(RecordFile, OtherOpenFailuresAreReported) {
    fs::create_directories(m_record);
    auto folder = read_library(m_record);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::string(RECORD_OPEN_FAILED) + platform::os_error_text(EISDIR));
    // The record path is cleared so that the next case can put a FIFO there.
    fs::remove(m_record);

    // A FIFO would block a reader for ever: it is refused at once.
    ASSERT_EQ(::mkfifo(m_record.c_str(), 0600), 0);
    auto fifo = read_library(m_record);
    ASSERT_FALSE(fifo);
    EXPECT_TRUE(fifo.error().starts_with(RECORD_OPEN_FAILED)) << fifo.error();
    fs::remove(m_record);

    // A valid record, so that the only failure left is the injected EACCES on the first open.
    write_bytes(m_record, "{}");
    platform::FileFaults faults;
    faults.fail(platform::FileOp::Open, 1, EACCES);
    auto denied = read_library(m_record);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), std::string(RECORD_OPEN_FAILED) + platform::os_error_text(EACCES));
}

// A record missing required keys fails to read, and the bytes on disk are compared afterwards to
// show reading left them unchanged.
TEST_F(RecordFile, DamagedRecordIsReportedAndLeftAlone) {
    fs::create_directories(m_folder);
    write_bytes(m_record, R"({"versions":[{"source":"/s"}]})");
    auto library = read_library(m_record);
    ASSERT_FALSE(library);
    EXPECT_TRUE(library.error().starts_with(RECORD_READ_FAILED));
    EXPECT_EQ(read_bytes(m_record), R"({"versions":[{"source":"/s"}]})");
}

// The launcher folder does not exist before the save; make_folders creates it, and the only name
// left in it is the record.
TEST_F(RecordFile, FirstSaveCreatesFolderAndRecord) {
    // Save and reload must round-trip to an equal Library, byte-identical to write_library's
    // output.
    ASSERT_TRUE(save_library(m_record, sample_library()));
    EXPECT_EQ(read_bytes(m_record), write_library(sample_library()).value());
    EXPECT_EQ(names_in(m_folder), std::vector<std::string>{"install.json"});
    EXPECT_EQ(read_library(m_record).value(), sample_library());
}

// The old content is far longer than the new bytes, so any leftover tail would show up in the
// comparison.
TEST_F(RecordFile, SaveReplacesTheRecordWhole) {
    fs::create_directories(m_folder);
    write_bytes(m_record, std::string(100'000, ' ') + "{}");
    ASSERT_TRUE(save_library(m_record, Library{}));
    EXPECT_EQ(read_bytes(m_record), R"({"versions":[],"play_target":null})");
}

// Records the file calls of one successful save and checks their order and targets.
TEST_F(RecordFile, SaveWritesFlushesAndRenamesInTheSameFolder) {
    fs::create_directories(m_folder);
    platform::FileFaults faults;
    // Only calls under the test's root are recorded, so unrelated file activity in the process
    // does not appear in the list.
    faults.limit_to(m_root.path());
    ASSERT_TRUE(save_library(m_record, sample_library()));

    std::vector<platform::FileCall> calls = faults.calls();
    std::vector<platform::FileOp> ops;
    for (const auto& call : calls)
        ops.push_back(call.op);
    using platform::FileOp;
    // Five calls are expected in the order open, write, file fsync, rename, folder fsync.
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(
        std::vector<FileOp>(ops.begin(), ops.begin() + 5),
        (std::vector<FileOp>{FileOp::Open, FileOp::Write, FileOp::Fsync, FileOp::Rename, FileOp::Fsync}));
    // The first call opens the temporary file. It must sit in the record's own folder, and its
    // name is ".tmp" followed by six more characters, ten in all.
    fs::path temp = calls[0].path;
    EXPECT_EQ(temp.parent_path(), m_folder);
    EXPECT_TRUE(temp.filename().string().starts_with(".tmp"));
    EXPECT_EQ(temp.filename().string().size(), 10u);
    // Calls 1 to 3 (the write, the file fsync and the rename) all act on that same temporary path.
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(fs::path(calls[i].path), temp);
    // The rename is flushed to the disk with the folder that holds it.
    EXPECT_EQ(fs::path(calls[4].path), m_folder);
    // Nothing but the closing of the renamed file may follow.
    for (std::size_t i = 5; i < ops.size(); ++i)
        EXPECT_EQ(ops[i], FileOp::Close);
    // The temporary file is gone after the rename, leaving only the record.
    EXPECT_EQ(names_in(m_folder), std::vector<std::string>{"install.json"});
}

// Each case fails one step of a save that would shrink the record to an empty Library. The old
// bytes must stay untouched and no temporary file may remain.
TEST_F(RecordFile, FailedSaveLeavesTheOldRecordAndNoTemporaryFile) {
    using platform::FileOp;
    struct Case {
        FileOp op;
        int error;
    };
    const Case cases[] = {
        {FileOp::Open, ENOSPC}, {FileOp::Write, ENOSPC}, {FileOp::Write, EIO},
        {FileOp::Fsync, EIO},   {FileOp::Rename, EBUSY}, {FileOp::Rename, EACCES},
    };
    fs::create_directories(m_folder);
    const std::string old_bytes = write_library(sample_library()).value();
    write_bytes(m_record, old_bytes);
    // One shared record is checked after every case, so a case that damaged it would also fail the
    // cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(platform::file_op_name(c.op)) + " " + platform::os_error_text(c.error));
        {
            // The braces end the fault injection before the record and the folder are read back.
            platform::FileFaults faults;
            faults.fail(c.op, 1, c.error);
            auto saved = save_library(m_record, Library{});
            ASSERT_FALSE(saved);
            // The save error is the bare system text, with no sentence in front; adding one is
            // left to the caller.
            EXPECT_EQ(saved.error(), platform::os_error_text(c.error));
            // Exactly one injected failure fired, so the error came from the chosen step.
            EXPECT_EQ(faults.fired(), 1u);
        }
        EXPECT_EQ(read_bytes(m_record), old_bytes);
        EXPECT_EQ(names_in(m_folder), std::vector<std::string>{"install.json"});
    }
}

// Once renamed, the new record is the one every reader sees; a folder that cannot be flushed after that
// must not turn the save into a failure the caller would undo its changes for.
TEST_F(RecordFile, FailedFolderFlushAfterTheRenameKeepsTheNewRecord) {
    // Starts from an empty record so that the replacement can be seen.
    fs::create_directories(m_folder);
    write_bytes(m_record, write_library(Library{}).value());
    platform::FileFaults faults;
    // The second fsync of the save is the folder's: the first one flushes the temporary file.
    faults.fail(platform::FileOp::Fsync, 2, EIO);
    // save_library discards the result of sync_folder, so the save still succeeds.
    ASSERT_TRUE(save_library(m_record, sample_library()));
    EXPECT_EQ(faults.fired(), 1u);
    EXPECT_EQ(read_bytes(m_record), write_library(sample_library()).value());
    EXPECT_EQ(names_in(m_folder), std::vector<std::string>{"install.json"});
}

// Only m_root exists, so creating m_folder runs into the injected EROFS.
TEST_F(RecordFile, FailedFolderCreationIsReported) {
    platform::FileFaults faults;
    faults.fail(platform::FileOp::Mkdir, 1, EROFS);
    auto saved = save_library(m_record, sample_library());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), platform::os_error_text(EROFS));
    // The failure is reported before anything is made on disk.
    EXPECT_FALSE(fs::exists(m_folder));
}

// The damaged path is in `versions`, so write_library fails after the temporary file exists. That
// file must be removed again, and the old record left as it was.
TEST_F(RecordFile, PathThatIsNotUtf8FailsTheSaveAndChangesNothing) {
    fs::create_directories(m_folder);
    const std::string old_bytes = write_library(sample_library()).value();
    write_bytes(m_record, old_bytes);
    Library library = sample_library();
    library.versions[1].build = "/games/Ulvenard/\xff\xfe";
    auto saved = save_library(m_record, library);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_bytes(m_record), old_bytes);
    EXPECT_EQ(names_in(m_folder), std::vector<std::string>{"install.json"});
}

// Checks that the record path is built from XDG_DATA_HOME and the app identifier without touching
// the disk.
TEST(InstallRecordPath, LivesInTheDataFolderUnderTheIdentifier) {
    // The previous value is saved so the environment can be put back for the tests that run after
    // this one.
    const char* saved = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // The handle is created only to supply its identifier; the callback it is given does nothing.
    auto app =
        framework::AppHandle::create({"com.ulvenard.launcher", "0.4.3-alpha"}, [](std::function<void()>) {});
    EXPECT_EQ(install_record_path(app).value(), fs::path("/data/home/com.ulvenard.launcher/install.json"));
    // Nothing is created or tested on the way.
    EXPECT_FALSE(fs::exists("/data/home"));
    // A relative data folder is ignored for the one under the home folder.
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // The home folder may not be known on every test machine, so this check runs only when it is.
    auto home = platform::home_folder();
    if (home) {
        EXPECT_EQ(install_record_path(app).value(),
                  *home / ".local/share/com.ulvenard.launcher/install.json");
    }
    // Restores or removes XDG_DATA_HOME to match what was there before the test.
    if (previous)
        ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// ---- derived values ----

TEST(InstallationVersion, RecordedVersionElseSourceFolderName) {
    // `recorded` is parsed into entry.version when present; `expected` is the version text wanted
    // back, or none.
    struct Case {
        std::optional<std::string> recorded;
        std::string source;
        std::optional<std::string> expected;
    };
    // A recorded version always wins. Otherwise the last component of the source is parsed: a
    // trailing slash still yields "0.9.0-beta.1+win.5", while "v0.9.0", "0.9" and "00.9.0" are
    // refused by Version::parse. ".." and "/" are refused by name, "" has no components, and \xff
    // fails the UTF-8 check.
    const Case cases[] = {
        {"1.2.0", "/exports/0.9.0", "1.2.0"},
        {std::nullopt, "/exports/0.9.0", "0.9.0"},
        {std::nullopt, "/exports/0.9.0-beta.1+win.5/", "0.9.0-beta.1+win.5"},
        {std::nullopt, "/exports/v0.9.0", std::nullopt},
        {std::nullopt, "/exports/0.9", std::nullopt},
        {std::nullopt, "/exports/00.9.0", std::nullopt},
        {std::nullopt, "ulvenard-official", std::nullopt},
        {std::nullopt, "/exports/0.9.0/..", std::nullopt},
        {std::nullopt, "/", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "/exports/0.9.0\xff", std::nullopt},
    };
    // Each case starts from a default entry, so only `source` and possibly `version` differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        Installed entry;
        entry.source = c.source;
        if (c.recorded)
            entry.version = core::Version::parse(*c.recorded).value();
        auto version = installation_version(entry);
        ASSERT_EQ(version.has_value(), c.expected.has_value());
        if (version) {
            EXPECT_EQ(version->text(), *c.expected);
        }
    }
}

// Trailing separators still match OFFICIAL_SOURCE. A leading "./" or "/", a parent folder, or a
// different case do not match.
TEST(IsOfficialSource, ComparesByComponents) {
    struct Case {
        std::string source;
        bool official;
    };
    const Case cases[] = {
        {"ulvenard-official", true},    {"ulvenard-official/", true},
        {"ulvenard-official//", true},  {"./ulvenard-official", false},
        {"/ulvenard-official", false},  {"Ulvenard-official", false},
        {"a/ulvenard-official", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(is_official_source(c.source), c.official);
    }
}

// Path equality is observed through migration: the current installation and one listed entry
// differ only in `build`, and the count of versions after reading shows whether they were taken as
// the same path.
TEST(PathEquality, NamesTheSameInstallation) {
    // Trailing and doubled separators and inner "." components name the same build; a different case,
    // a relative form or ".." does not.
    struct Case {
        std::string other;
        bool same;
    };
    const Case cases[] = {
        {"/games/Ulvenard/1.0.0", true},       {"/games/Ulvenard/1.0.0/", true},
        {"/games//Ulvenard///1.0.0", true},    {"/games/./Ulvenard/1.0.0/.", true},
        {"/games/ulvenard/1.0.0", false},      {"games/Ulvenard/1.0.0", false},
        {"/games/x/../Ulvenard/1.0.0", false}, {"/games/Ulvenard/1.0.0/..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other);
        Installed current = sample_entry("1.0.0");
        Installed listed = current;
        listed.build = c.other;
        // The current installation is written flattened and the listed one in `versions`;
        // parse_library appends `current` only when no listed build is paths_equal to it.
        Library library{current, {listed}, {}, {}};
        std::string text = write_library(library).value();
        auto read = parse_library(text).value();
        // Migration appends the current installation exactly when no listed build is the same path.
        EXPECT_EQ(read.versions.size(), c.same ? 1u : 2u);
    }
}

} // namespace
} // namespace ulvenard::install
