/*
 * Reads minisign public key and signature files and verifies data against them with libsodium's
 * Ed25519 checks. A key file and a signature file are split into lines, their Base64 lines are
 * decoded and length-checked, and the bytes are copied into fixed arrays. Verification first
 * checks the key id, then the signature over the data, or over its BLAKE2b digest for a prehashed
 * signature. It then checks the global signature over the signature bytes and the trusted comment.
 * MinisignDigest lets a caller hash a body piece by piece and check it with
 * verify_minisign_digest. trusted_comment_field then reads name:value fields from the comment that
 * was returned.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ulvenard::update {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A key line must start with these two bytes. A signature line starting with PREHASHED_ALGORITHM
// is prehashed, and one starting with LEGACY_ALGORITHM is checked over the data itself.
constexpr std::string_view KEY_ALGORITHM = "Ed";
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr std::string_view LEGACY_ALGORITHM = "Ed";
constexpr std::size_t ALGORITHM_BYTES = 2;
// The decoded key line is algorithm, then key id, then key. The signature line is algorithm, then
// key id, then signature.
constexpr std::size_t PUBLIC_KEY_LINE_BYTES = ALGORITHM_BYTES + MINISIGN_KEY_ID_BYTES + MINISIGN_KEY_BYTES;
constexpr std::size_t SIGNATURE_LINE_BYTES =
    ALGORITHM_BYTES + MINISIGN_KEY_ID_BYTES + MINISIGN_SIGNATURE_BYTES;

// Every entry point that calls libsodium runs this first. It throws instead of returning a Result.
void require_sodium() {
    // sodium_init is safe to call from several threads and more than once; it fails only when the
    // system has no source of randomness, which verification does not need but the library insists on.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// The lines of a key or signature file: a final line feed ends the last line rather than starting an
// empty one, a carriage return before a line feed is dropped, and trailing empty lines are ignored.
std::vector<std::string_view> file_lines(std::string_view text) {
    // For "a\r\nb\n\n", the loop yields "a", "b" and one empty line, and the trailing empty line
    // is then dropped, giving two lines. Empty lines between others are kept, so the line-count
    // checks refuse them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Copies exactly N bytes, so the caller must already have checked that bytes holds at least N. The
// line-length checks in the parsers do that.
template <std::size_t N> void copy_into(std::array<unsigned char, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

// '=' is allowed anywhere here; libsodium rejects it where padding may not stand.
bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

Result<std::string> decode_base64(std::string_view text) {
    require_sodium();
    // libsodium takes every byte of 0x80 and above as a digit, so the alphabet is checked here first; where
    // the padding may stand, and that unused bits are zero, libsodium checks itself.
    if (!std::all_of(text.begin(), text.end(), is_base64_character))
        return fail("not Base64");
    // Three bytes per four characters, plus slack: 8 characters give room for 9 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // end must reach the text's end, so trailing characters libsodium stopped at are refused. No
    // characters are ignored, so embedded spaces fail the alphabet check.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail("not Base64");
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(std::string_view bytes) {
    require_sodium();
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes_of(bytes), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoder writes a terminating NUL, which the length above counts.
    text.pop_back();
    return text;
}

// A key file must have exactly two lines. The first starts with the untrusted prefix, and the
// second decodes to exactly PUBLIC_KEY_LINE_BYTES, starting with KEY_ALGORITHM.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    std::vector<std::string_view> lines = file_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return fail(std::string(INVALID_PUBLIC_KEY));
    Result<std::string> key_line = decode_base64(lines[1]);
    if (!key_line || key_line->size() != PUBLIC_KEY_LINE_BYTES ||
        std::string_view(*key_line).substr(0, ALGORITHM_BYTES) != KEY_ALGORITHM)
        return fail(std::string(INVALID_PUBLIC_KEY));
    MinisignPublicKey key;
    std::string_view rest = std::string_view(*key_line).substr(ALGORITHM_BYTES);
    copy_into(key.key_id, rest.substr(0, MINISIGN_KEY_ID_BYTES));
    copy_into(key.key, rest.substr(MINISIGN_KEY_ID_BYTES));
    return key;
}

// Takes the whole key file in Base64. A decoding failure gives the same error as a malformed key.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64) {
    Result<std::string> text = decode_base64(base64);
    if (!text)
        return fail(std::string(INVALID_PUBLIC_KEY));
    return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    std::vector<std::string_view> lines = file_lines(text);
    // The trusted prefix includes its space, so a line reading "trusted comment:" alone is
    // refused.
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return fail(std::string(INVALID_SIGNATURE));
    Result<std::string> signature_line = decode_base64(lines[1]);
    Result<std::string> global_line = decode_base64(lines[3]);
    // The global line must decode to exactly one signature's length, and the signature line to the
    // algorithm, key id and signature together.
    if (!signature_line || signature_line->size() != SIGNATURE_LINE_BYTES || !global_line ||
        global_line->size() != MINISIGN_SIGNATURE_BYTES)
        return fail(std::string(INVALID_SIGNATURE));

    MinisignSignature signature;
    std::string_view algorithm = std::string_view(*signature_line).substr(0, ALGORITHM_BYTES);
    if (algorithm == PREHASHED_ALGORITHM)
        signature.prehashed = true;
    else if (algorithm == LEGACY_ALGORITHM)
        signature.prehashed = false;
    else
        return fail(std::string(INVALID_SIGNATURE));
    std::string_view rest = std::string_view(*signature_line).substr(ALGORITHM_BYTES);
    copy_into(signature.key_id, rest.substr(0, MINISIGN_KEY_ID_BYTES));
    copy_into(signature.signature, rest.substr(MINISIGN_KEY_ID_BYTES));
    // The comment is the rest of the third line after the prefix; file_lines already removed any
    // carriage return.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    copy_into(signature.global_signature, *global_line);
    return signature;
}

namespace {

// The message checked against the signature line is the file's digest for a prehashed signature, the file
// itself for a legacy one; then the global signature over the trusted comment.
Result<std::string> verify_signed_message(const MinisignPublicKey& key, const MinisignSignature& signature,
                                          const unsigned char* message, unsigned long long message_length) {
    // The key ids are compared first, so a signature made with another key gets its own error
    // rather than a mismatch.
    require_sodium();
    if (signature.key_id != key.key_id)
        return fail(std::string(SIGNED_WITH_OTHER_KEY));
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_length, key.key.data()) != 0)
        return fail(std::string(SIGNATURE_MISMATCH));

    // The global signature covers the signature bytes followed by the trusted comment, which ties
    // the comment to this signature. An altered comment fails with COMMENT_MISMATCH.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global), global.size(),
                                    key.key.data()) != 0)
        return fail(std::string(COMMENT_MISMATCH));
    return signature.trusted_comment;
}

} // namespace

// A prehashed signature goes through the same digest path that callers use when hashing piece by
// piece.
Result<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    std::string_view data) {
    if (!signature.prehashed)
        return verify_signed_message(key, signature, bytes_of(data), data.size());
    MinisignDigest digest;
    digest.update(data);
    return verify_minisign_digest(key, signature, digest.finish());
}

// Keeps libsodium's hash state behind a pointer inside the class.
struct MinisignDigest::State {
    crypto_generichash_state hash;
};

MinisignDigest::MinisignDigest() : m_state(std::make_unique<State>()) {
    require_sodium();
    // The hash uses no key, and its output length is MINISIGN_DIGEST_BYTES.
    crypto_generichash_init(&m_state->hash, nullptr, 0, MINISIGN_DIGEST_BYTES);
}

MinisignDigest::~MinisignDigest() = default;

void MinisignDigest::update(std::string_view piece) {
    crypto_generichash_update(&m_state->hash, bytes_of(piece), piece.size());
}

// Completes the hash, so each MinisignDigest yields one digest.
MinisignDigestBytes MinisignDigest::finish() {
    MinisignDigestBytes digest{};
    crypto_generichash_final(&m_state->hash, digest.data(), digest.size());
    return digest;
}

Result<std::string> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           const MinisignDigestBytes& digest) {
    if (signature.key_id != key.key_id)
        return fail(std::string(SIGNED_WITH_OTHER_KEY));
    // A legacy signature covers the data itself, so a digest can never match it, and it is refused
    // as a mismatch.
    if (!signature.prehashed)
        return fail(std::string(SIGNATURE_MISMATCH));
    return verify_signed_message(key, signature, digest.data(), digest.size());
}

// Splits the comment at spaces and tabs and looks for a field written name:value. For "timestamp:1
// version:0.5.0" and the name "version", it returns "0.5.0". A field like "versions:1" does not
// match, because the byte after the name must be ':'. "version:" gives an empty value.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
    std::optional<std::string_view> found;
    std::size_t position = 0;
    // The <= visits the last field even when it is empty. Setting position to end + 1 past the end
    // ends the loop.
    while (position <= comment.size()) {
        std::size_t end = comment.find_first_of("\t ", position);
        if (end == std::string_view::npos)
            end = comment.size();
        std::string_view field = comment.substr(position, end - position);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            // A name that appears twice gives no value at all rather than the first one.
            if (found)
                return std::nullopt;
            found = field.substr(name.size() + 1);
        }
        position = end + 1;
    }
    return found;
}

} // namespace ulvenard::update
