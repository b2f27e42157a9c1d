/*
 * Tests the minisign reader and checker from outside. They use two key sources: ToolKeys, which
 * signs real files in a per-test temporary folder, and SodiumKeys, which builds key and signature
 * texts directly. Each test parses texts with parse_minisign_public_key or
 * parse_minisign_signature and then calls verify_minisign, or calls the Base64 and trusted-comment
 * helpers alone. Failure cases check the exact error text as well as the failure, so they pin down
 * which check refuses: the parser, the key id, the file signature or the global signature. Tests
 * that need files use the MinisignTest fixture; the others need no setup.
 */
#include "update/minisign.hpp"

#include "core/temp.hpp"
#include "platform/folders.hpp"
#include "update/testing_keys.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ulvenard::update {
namespace {

using testing::SodiumKeys;
using testing::ToolKeys;

class MinisignTest : public ::testing::Test {
protected:
    // A fatal assertion here stops the test body from running, so no test reaches m_folder while
    // it is still empty.
    void SetUp() override {
        auto folder = TempFolder::create(platform::temp_folder(), "minisign-test-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
    }
    std::filesystem::path path(const std::string& name) const { return m_folder->path() / name; }

    // Empty until SetUp emplaces the created folder; the folder lives as long as the fixture.
    std::optional<TempFolder> m_folder;
};

// Parses both texts before checking, returning the first error: a bad key text wins over a bad
// signature text, and verification runs only when both parse.
Result<std::string> verify_texts(std::string_view public_text, std::string_view signature_text,
                                 std::string_view data) {
    auto key = parse_minisign_public_key(public_text);
    if (!key)
        return fail(key.error());
    auto signature = parse_minisign_signature(signature_text);
    if (!signature)
        return fail(signature.error());
    return verify_minisign(*key, *signature, data);
}

TEST_F(MinisignTest, VerifiesWhatTheToolSignsInBothFormats) {
    ToolKeys keys = ToolKeys::make(m_folder->path(), "maker");
    const std::string installer = "#!/bin/sh\necho installing\n";
    testing::write_text(path("installer"), installer);
    // legacy = true asks the tool for a signature over the file itself, so parsed->prehashed must
    // be its negation.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        std::string signature =
            keys.sign(path("installer"), "timestamp:1700000000\tfile:installer\tversion:0.5.0", legacy);
        auto parsed = parse_minisign_signature(signature);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->prehashed, !legacy);
        auto comment = verify_texts(keys.public_text(), signature, installer);
        ASSERT_TRUE(comment) << comment.error();
        EXPECT_EQ(*comment, "timestamp:1700000000\tfile:installer\tversion:0.5.0");
        // The settings hold the key file Base64-encoded as a whole.
        auto key = decode_minisign_public_key(keys.pubkey_setting());
        ASSERT_TRUE(key) << key.error();
        // Uses the key from the settings form with the signature parsed earlier, so both key forms
        // must decode to the same key.
        EXPECT_TRUE(verify_minisign(*key, *parsed, installer));
    }
}

TEST_F(MinisignTest, RefusesChangedFilesCommentsAndOtherKeys) {
    ToolKeys maker = ToolKeys::make(m_folder->path(), "maker");
    ToolKeys stranger = ToolKeys::make(m_folder->path(), "stranger");
    // A large file, so a one-byte change in its middle (offset 50000) is far from both ends.
    const std::string installer(100000, 'x');
    testing::write_text(path("installer"), installer);
    const std::string signature = maker.sign(path("installer"), "version:0.5.0");
    auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();

    // Only the comment changes, so the file signature still holds and the refusal must come from
    // the later global-signature step, COMMENT_MISMATCH.
    MinisignSignature other_comment = *parsed;
    other_comment.trusted_comment = "version:9.9.9";
    auto maker_key = parse_minisign_public_key(maker.public_text());
    ASSERT_TRUE(maker_key);
    // A key that claims the maker's id but is another key.
    auto impostor = parse_minisign_public_key(stranger.public_text());
    ASSERT_TRUE(impostor);
    // With the maker's id copied in, the key-id check passes and the refusal must come from the
    // signature itself, SIGNATURE_MISMATCH rather than SIGNED_WITH_OTHER_KEY.
    impostor->key_id = maker_key->key_id;

    struct Case {
        const char* name;
        std::string public_text;
        MinisignSignature signature;
        std::string data;
        std::string_view error;
        // When set, used in place of parsing public_text, which that case leaves empty.
        std::optional<MinisignPublicKey> key = std::nullopt;
    };
    std::string changed = installer;
    changed[50000] = 'y';
    std::vector<Case> cases = {
        {"one byte changed", maker.public_text(), *parsed, changed, SIGNATURE_MISMATCH},
        {"a byte added", maker.public_text(), *parsed, installer + "x", SIGNATURE_MISMATCH},
        {"empty file", maker.public_text(), *parsed, "", SIGNATURE_MISMATCH},
        {"trusted comment changed", maker.public_text(), other_comment, installer, COMMENT_MISMATCH},
        {"another key", stranger.public_text(), *parsed, installer, SIGNED_WITH_OTHER_KEY},
        {"another key under the same id", "", *parsed, installer, SIGNATURE_MISMATCH, *impostor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinisignPublicKey key;
        if (c.key) {
            key = *c.key;
        } else {
            auto read = parse_minisign_public_key(c.public_text);
            ASSERT_TRUE(read) << read.error();
            key = *read;
        }
        auto verified = verify_minisign(key, c.signature, c.data);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.error);
    }
}

// Expects SIGNATURE_MISMATCH: the forged key id matches, so verification reaches the strict
// Ed25519 check, which must refuse the identity key.
TEST_F(MinisignTest, RefusesASmallOrderKeyThatAcceptsEveryFile) {
    // The identity point with R = identity and S = 0 passes a lax Ed25519 check for any message.
    MinisignPublicKey identity;
    identity.key_id.fill(7);
    identity.key.fill(0);
    // A leading 1 followed by 31 zero bytes is the identity point the comment above names.
    identity.key[0] = 1;
    MinisignSignature forged;
    // Legacy, so the forged signature is checked against the raw text with no BLAKE2b digest in
    // between.
    forged.prehashed = false;
    forged.key_id = identity.key_id;
    forged.signature.fill(0);
    forged.signature[0] = 1;
    forged.trusted_comment = "version:0.5.0";
    // The global signature is forged the same way, so neither signature check can be passed by
    // another route.
    forged.global_signature = forged.signature;
    auto verified = verify_minisign(identity, forged, "anything at all");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), SIGNATURE_MISMATCH);
}

TEST(MinisignFiles, ReadsKeyAndSignatureLinesStrictly) {
    SodiumKeys keys = SodiumKeys::make(3);
    const std::string key_text = keys.public_text();
    // Takes the text between the first line feed and the final one. For "c\nK\n": size 4 and find
    // 1 give substr(2, 4 - 1 - 2 = 1), which is "K". This assumes the text ends with one line
    // feed.
    const std::string key_line =
        key_text.substr(key_text.find('\n') + 1, key_text.size() - key_text.find('\n') - 2);
    const std::string signature = keys.sign("data", "version:0.5.0");

    struct KeyCase {
        const char* name;
        std::string text;
        bool valid;
    };
    // The decoded payload sizes are chosen so that one thing is wrong at a time. "Ed12345678" is
    // 10 bytes: an algorithm and an id but no key. "XX" plus 40 bytes is the full 42-byte size (2
    // + 8 + 32) with an unknown algorithm.
    std::vector<KeyCase> key_cases = {
        {"as written", key_text, true},
        {"carriage returns", "untrusted comment: k\r\n" + key_line + "\r\n", true},
        {"no final line feed", "untrusted comment: k\n" + key_line, true},
        {"trailing empty lines", key_text + "\n\n", true},
        {"no comment line", key_line + "\n", false},
        {"comment not marked untrusted", "comment: k\n" + key_line + "\n", false},
        {"a line too many", key_text + "extra\n", false},
        {"key line not Base64", "untrusted comment: k\n" + key_line.substr(1) + "\n", false},
        {"key line too short", "untrusted comment: k\n" + encode_base64("Ed12345678") + "\n", false},
        {"another algorithm", "untrusted comment: k\n" + encode_base64("XX" + std::string(40, 'k')) + "\n",
         false},
        {"empty", "", false},
    };
    for (const KeyCase& c : key_cases) {
        SCOPED_TRACE(c.name);
        auto key = parse_minisign_public_key(c.text);
        // Every refusal must carry INVALID_PUBLIC_KEY and no other text.
        EXPECT_EQ(key.has_value(), c.valid);
        if (!key) {
            EXPECT_EQ(key.error(), INVALID_PUBLIC_KEY);
        }
    }
    EXPECT_FALSE(decode_minisign_public_key("not base64!"));
    EXPECT_FALSE(decode_minisign_public_key(""));

    // Splits the signature into lines without their line feeds; the assertion then requires
    // exactly the four lines the format has.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < signature.size();) {
        std::size_t end = signature.find('\n', start);
        lines.push_back(signature.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    // Puts a line feed after every part, as the tool writes them.
    auto join = [](std::vector<std::string> parts) {
        std::string text;
        for (const std::string& part : parts)
            text += part + "\n";
        return text;
    };
    struct SignatureCase {
        const char* name;
        std::string text;
        bool valid;
    };
    // "Xd" plus 72 bytes is the full 74-byte signature payload (2 + 8 + 64), so only the algorithm
    // is wrong. Cutting 40 or 4 Base64 digits leaves 30 bytes of payload, or a global signature 3
    // bytes short.
    std::vector<SignatureCase> signature_cases = {
        {"as written", signature, true},
        {"three lines", join({lines[0], lines[1], lines[2]}), false},
        {"trusted comment unmarked", join({lines[0], lines[1], "comment: version:0.5.0", lines[3]}), false},
        {"signature line cut", join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}), false},
        {"global signature cut", join({lines[0], lines[1], lines[2], lines[3].substr(4)}), false},
        {"unknown algorithm",
         join({lines[0], encode_base64("Xd" + std::string(72, 's')), lines[2], lines[3]}), false},
    };
    for (const SignatureCase& c : signature_cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_minisign_signature(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), INVALID_SIGNATURE);
        }
    }
}

// Signatures built directly with libsodium, in both formats, must verify just as the tool's do.
TEST(MinisignFiles, SignaturesMadeByHandVerify) {
    SodiumKeys keys = SodiumKeys::make(9);
    auto key = parse_minisign_public_key(keys.public_text());
    ASSERT_TRUE(key) << key.error();
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed);
        auto signature = parse_minisign_signature(keys.sign("payload", "version:1.0.0", prehashed));
        ASSERT_TRUE(signature) << signature.error();
        auto comment = verify_minisign(*key, *signature, "payload");
        ASSERT_TRUE(comment) << comment.error();
        EXPECT_EQ(*comment, "version:1.0.0");
    }
}

TEST(TrustedComment, FindsOneFieldByName) {
    struct Case {
        std::string comment;
        std::optional<std::string> version;
    };
    // The cases cover a match only at a field start ("myversion" and "file:version:" do not
    // count), "version:" with an empty value, a space separator, and duplicates that yield nothing
    // even when their values agree.
    std::vector<Case> cases = {
        {"timestamp:1700000000\tfile:installer\tversion:0.5.0", "0.5.0"},
        {"version:0.5.0", "0.5.0"},
        {"file:a version:1.2.3-beta.1+7 hashed", "1.2.3-beta.1+7"},
        {"version:", ""},
        {"timestamp:1700000000\tfile:installer\thashed", std::nullopt},
        {"myversion:0.5.0", std::nullopt},
        {"version 0.5.0", std::nullopt},
        {"file:version:0.5.0", std::nullopt},
        {"version:0.5.0\tversion:0.5.0", std::nullopt},
        {"version:0.5.0 version:9.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        auto found = trusted_comment_field(c.comment, "version");
        // Copies the view into a string so that it compares with the expected optional string.
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.version);
    }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotStrictBase64) {
    // Lengths 0 to 3 cover no padding, both padded forms and a full group; the last value adds NUL
    // and 0xff bytes.
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("\0\xff\x10", 3)}) {
        auto decoded = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
    }
    // Refused in turn: missing padding, short padding, a space, a trailing line feed, padding in
    // the middle, and a character outside the alphabet.
    for (const char* text : {"YQ", "YQ=", "Y Q==", "YQ==\n", "YQ==YQ==", "*Q=="})
        EXPECT_FALSE(decode_base64(text)) << text;
}

// libsodium's decoder takes any byte of 0x80 and above as the digit "/", so a text with such a byte would
// decode to something; every reader of Base64 here refuses it with its own text instead.
TEST(Base64, ABytePastAsciiIsNoDigitForAnyReader) {
    SodiumKeys keys = SodiumKeys::make(5);
    const std::string key_text = keys.public_text();
    const std::string comment_line = key_text.substr(0, key_text.find('\n') + 1);
    // The key line without its final line feed, while comment_line keeps its own.
    const std::string key_line =
        key_text.substr(comment_line.size(), key_text.size() - comment_line.size() - 1);
    const std::string signature = keys.sign("data", "version:0.5.0");
    const std::size_t second_line = signature.find('\n') + 1;
    // Searching back from size - 2 skips the final line feed and finds the one before the last
    // line; one past it is where that line starts.
    const std::size_t last_line = signature.rfind('\n', signature.size() - 2) + 1;

    // The last digit of a line becomes one byte past ASCII; the lines stay their length.
    auto spoil_at = [](std::string text, std::size_t at, char byte) {
        text[at] = byte;
        return text;
    };
    struct Case {
        std::string name;
        std::function<bool()> decodes;
    };
    std::vector<Case> cases;
    for (char byte : {'\x80', '\xa9', '\xc3', '\xff'}) {
        std::string b = " byte " + std::to_string(static_cast<unsigned char>(byte));
        cases.push_back(
            {"plain text" + b, [=] { return decode_base64(std::string("QU") + byte + "A").has_value(); }});
        // The lambdas capture by value, so each stored case keeps its own copies of the texts
        // after the loop moves on.
        cases.push_back({"key line" + b, [=] {
                             return parse_minisign_public_key(
                                        comment_line + spoil_at(key_line, key_line.size() - 1, byte) + "\n")
                                 .has_value();
                         }});
        cases.push_back(
            {"settings key" + b, [=] {
                 // 12 digits from the end is inside the encoded key line, clear of the padding.
                 std::string encoded = encode_base64(key_text);
                 return decode_minisign_public_key(spoil_at(encoded, encoded.size() - 12, byte)).has_value();
             }});
        cases.push_back(
            {"signature line" + b, [=] {
                 return parse_minisign_signature(spoil_at(signature, second_line + 10, byte)).has_value();
             }});
        cases.push_back(
            {"global signature line" + b,
             [=] { return parse_minisign_signature(spoil_at(signature, last_line + 3, byte)).has_value(); }});
    }
    // U+00E9 is two UTF-8 bytes, 0xC3 0xA9, so the text is four bytes long and again only those
    // bytes are at fault.
    cases.push_back({"U+00E9 after two digits", [] { return decode_base64("QU\u00e9").has_value(); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.decodes());
    }
    // The same texts with their own digits in place read.
    EXPECT_TRUE(parse_minisign_public_key(key_text));
    EXPECT_TRUE(parse_minisign_signature(signature));
    EXPECT_TRUE(decode_minisign_public_key(encode_base64(key_text)));
}

} // namespace
} // namespace ulvenard::update
