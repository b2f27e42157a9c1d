/*
 * Computes SHA-256 through OpenSSL's EVP digest calls, keeping the EVP context behind a pointer so
 * the header needs no OpenSSL types. One Sha256 gathers bytes through update and yields the digest
 * at finish; the one-shot and file helpers all run through it and give hexadecimal.
 */
#include "core/sha256.hpp"

#include "platform/files.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

namespace ulvenard {

// Owns one EVP context already set up for SHA-256; copying is deleted so only one owner frees it.
struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;

    Context() : ctx(EVP_MD_CTX_new()) {
        // Only an allocation failure can stop this, which is a fault, not something a user caused.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 context could not be set up");
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {}
// Defaulted here, where Context is complete, because std::unique_ptr needs the full type to
// destroy it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(m_context->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

void Sha256::update(std::string_view bytes) {
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest;
    unsigned int length = 0;
    // A length other than 32 also counts as failure, so a returned digest is fully written.
    if (EVP_DigestFinal_ex(m_context->ctx, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 finish failed");
    return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High nibble first, so 0xa0 gives "a0" and 0x0f keeps its zero as "0f".
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string sha256_hex(std::string_view bytes) {
    return to_hex(sha256(bytes));
}

platform::OsResult<std::string> sha256_file(const std::filesystem::path& path) {
    auto file = platform::File::open_regular(path);
    if (!file)
        return std::unexpected(file.error());
    return sha256_of(*file);
}

platform::OsResult<std::string> sha256_of(platform::File& file) {
    Sha256 hash;
    std::vector<std::byte> block(SHA256_FILE_BLOCK);
    for (;;) {
        auto got = file.read(block);
        if (!got)
            return std::unexpected(got.error());
        // A read of zero bytes marks the end; only the bytes each read returned are hashed, so a
        // short last block adds no stale data.
        if (*got == 0)
            break;
        hash.update(std::span<const std::byte>(block.data(), *got));
    }
    return to_hex(hash.finish());
}

} // namespace ulvenard
