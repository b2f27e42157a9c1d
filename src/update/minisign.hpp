#pragma once
// Minisign public keys and signatures, and their check with libsodium's strict Ed25519 verification: the
// signature's key id must be the key's, its signature must cover the file (or the file's BLAKE2b-512
// digest, minisign's default), and its global signature must cover the trusted comment, which is what
// lets the comment vouch for the version an update was signed for.

#include "core/result.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::update {

inline constexpr std::size_t MINISIGN_KEY_ID_BYTES = 8;
inline constexpr std::size_t MINISIGN_KEY_BYTES = 32;
inline constexpr std::size_t MINISIGN_SIGNATURE_BYTES = 64;

inline constexpr std::string_view INVALID_PUBLIC_KEY =
    "The launcher update key is not a minisign public key.";
inline constexpr std::string_view INVALID_SIGNATURE =
    "The launcher update signature is not a minisign signature.";
inline constexpr std::string_view SIGNED_WITH_OTHER_KEY = "The launcher update is signed with another key.";
inline constexpr std::string_view SIGNATURE_MISMATCH = "The launcher update does not match its signature.";
inline constexpr std::string_view COMMENT_MISMATCH =
    "The trusted comment of the launcher update signature does not match its signature.";

using MinisignKeyId = std::array<unsigned char, MINISIGN_KEY_ID_BYTES>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<unsigned char, MINISIGN_KEY_BYTES> key{};
};

struct MinisignSignature {
    // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed" (legacy): the file itself.
    bool prehashed = true;
    MinisignKeyId key_id{};
    std::array<unsigned char, MINISIGN_SIGNATURE_BYTES> signature{};
    // The text after "trusted comment: ", as signed.
    std::string trusted_comment;
    std::array<unsigned char, MINISIGN_SIGNATURE_BYTES> global_signature{};
};

// Standard Base64 with padding, nothing else allowed in the text (no line breaks, no spaces).
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The text of a public key file: an "untrusted comment:" line, then the Base64 key line. Lines may end
// with a carriage return before the line feed; only empty lines may follow. INVALID_PUBLIC_KEY otherwise.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The same text, Base64-encoded as a whole: the form the updater settings hold.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64);

// The text of a signature file: the untrusted comment, the signature line, the "trusted comment: " line
// and the global signature line. INVALID_SIGNATURE otherwise.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `signature` over `data` against `key`, in the order minisign itself does: key id, the signature
// over the file, then the global signature over the trusted comment. On success, the trusted comment.
Result<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    std::string_view data);

inline constexpr std::size_t MINISIGN_DIGEST_BYTES = 64;
using MinisignDigestBytes = std::array<unsigned char, MINISIGN_DIGEST_BYTES>;

// The BLAKE2b-512 digest that a prehashed signature covers, taken piece by piece as a file arrives, so
// that the file need not be held in memory to be checked. Not shared between threads.
class MinisignDigest {
public:
    MinisignDigest();
    ~MinisignDigest();
    MinisignDigest(const MinisignDigest&) = delete;
    MinisignDigest& operator=(const MinisignDigest&) = delete;

    void update(std::string_view piece);
    // Once, after the last piece.
    MinisignDigestBytes finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// verify_minisign for a prehashed signature, given the file's digest in place of the file. A legacy
// signature covers the file itself and is refused here with SIGNATURE_MISMATCH.
Result<std::string> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           const MinisignDigestBytes& digest);

// The value of the field `name` of a trusted comment: fields are "name:value" separated by tabs or
// spaces (minisign writes "timestamp:...\tfile:...\thashed"). Nothing when the field is absent, and
// nothing when it stands there twice, since such a comment does not say one thing.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name);

} // namespace ulvenard::update
