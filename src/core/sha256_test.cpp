/*
 * Checks the SHA-256 helpers against published digests, against themselves when fed in uneven
 * pieces, against the system's sha256sum on a large file, and for how they read files and report
 * failures. File tests work in a fresh temporary folder per test with deterministic pseudo-random
 * content, and use the file layer's fault counters to count and inject failures.
 */
#include "core/sha256.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace ulvenard {
namespace {

namespace fs = std::filesystem;

struct Vector {
    const char* name;
    std::string input;
    const char* digest;
};

// Published test vectors: FIPS 180-4 examples and the NIST long-message set.
std::vector<Vector> published_vectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, PublishedVectors) {
    for (const auto& v : published_vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(sha256_hex(v.input), v.digest);
        // Fed in uneven pieces, the digest is the same.
        Sha256 pieces;
        std::string_view rest = v.input;
        // Piece sizes grow as 1, 4, 13, 40, 121 and on, so the 56-byte input goes in as 1, 4, 13
        // and a last 38 bytes, cutting across the hash's 64-byte blocks; empty input skips the
        // loop.
        for (std::size_t step = 1; !rest.empty(); step = step * 3 + 1) {
            std::size_t take = std::min(step, rest.size());
            pieces.update(rest.substr(0, take));
            rest.remove_prefix(take);
        }
        EXPECT_EQ(to_hex(pieces.finish()), v.digest);
    }
}

TEST(Sha256, HexIsLowerCase) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sha256-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the string's writable buffer is passed
        // and then read back as the root.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path put(const std::string& name, const std::string& content) {
        fs::path path = root / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller hashes the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string pattern_bytes(std::size_t size) {
        std::string bytes(size, '\0');
        // A 32-bit xorshift from a fixed seed, so every run gets the same bytes; each byte keeps
        // the low eight bits of the state.
        std::uint32_t state = 2463534242u;
        for (auto& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        return bytes;
    }

    fs::path root;
};

TEST_F(Sha256File, MatchesTheInMemoryDigestAtBlockBoundaries) {
    // Sizes sit at and around one 65536-byte read block and at three whole blocks, where an
    // off-by-one in the read loop would show.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, SHA256_FILE_BLOCK - 1, SHA256_FILE_BLOCK,
                             SHA256_FILE_BLOCK + 1, 3 * SHA256_FILE_BLOCK}) {
        SCOPED_TRACE(size);
        std::string content = pattern_bytes(size);
        auto digest = sha256_file(put("f" + std::to_string(size), content));
        ASSERT_TRUE(digest) << digest.error().text();
        EXPECT_EQ(*digest, sha256_hex(content));
    }
    // The empty file is also checked against a fixed digest, not only against sha256_hex.
    EXPECT_EQ(*sha256_file(put("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Sha256File, AgreesWithSha256sumOnASeveralMegabyteFile) {
    // 7,352,377 bytes: 112 full blocks and 12,345 more, so the last read is short.
    fs::path path = put("big.bin", pattern_bytes(7 * 1024 * 1024 + 12345));
    platform::SpawnOptions options;
    options.program = "/usr/bin/sha256sum";
    options.arguments = {path.string()};
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    auto done = child->communicate({});
    ASSERT_TRUE(done);
    ASSERT_GE(done->out.size(), 64u);

    auto digest = sha256_file(path);
    ASSERT_TRUE(digest);
    // sha256sum prints the 64 hexadecimal digits before the file name, so only that prefix is
    // compared.
    EXPECT_EQ(*digest, done->out.substr(0, 64));
}

TEST_F(Sha256File, ReadsInBlocksOfTheFixedSize) {
    // 131,073 bytes, so the reads return 65536, 65536 and 1 bytes.
    fs::path path = put("two-and-a-bit", pattern_bytes(2 * SHA256_FILE_BLOCK + 1));
    platform::FileFaults faults;
    ASSERT_TRUE(sha256_file(path));
    // Three reads with data, then the one that returns nothing.
    EXPECT_EQ(faults.count(platform::FileOp::Open), 1u);
    EXPECT_EQ(faults.count(platform::FileOp::Read), 4u);
}

TEST_F(Sha256File, FailuresAreTheSystemsError) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_directory(root / "folder");
    put("data", "some data");

    struct Case {
        const char* name;
        std::optional<platform::FileOp> fault;
        int code;
        std::string text;
    };
    // The first three failures come from the files themselves, the FIFO being refused rather than
    // read; the last two are injected into an open or a read of an ordinary file.
    const Case cases[] = {
        {"missing", std::nullopt, ENOENT, "No such file or directory"},
        {"folder", std::nullopt, EISDIR, "Is a directory"},
        {"fifo", std::nullopt, EINVAL, "Not a regular file"},
        {"data", platform::FileOp::Open, EACCES, "Permission denied"},
        {"data", platform::FileOp::Read, EIO, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileFaults faults;
        if (c.fault)
            faults.fail(*c.fault, 1, c.code);
        auto digest = sha256_file(root / c.name);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().code, c.code);
        EXPECT_EQ(digest.error().text(), c.text);
    }
}

} // namespace
} // namespace ulvenard
