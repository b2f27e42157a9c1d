#pragma once
// Test support for the self-update: minisign key pairs and signatures made at test time, with the
// minisign tool itself (so the launcher reads what the maker's tool writes) and with libsodium directly
// (for signatures no honest tool writes). Header-only: it is not part of the library.

#include "platform/process.hpp"
#include "update/minisign.hpp"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulvenard::update::testing {

inline constexpr const char* MINISIGN_TOOL = "/usr/bin/minisign";

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline void run_minisign(const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.program = MINISIGN_TOOL;
    options.arguments = arguments;
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child)
        throw std::runtime_error("minisign could not start: " + child.error().text());
    auto done = child->communicate({});
    if (!done || !done->status || !done->status->success())
        throw std::runtime_error("minisign failed: " + (done ? done->err : done.error().text()));
}

// A key pair made by the tool, its secret key without a password.
struct ToolKeys {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    std::string public_text() const { return read_text(public_file); }
    // The form the updater settings hold.
    std::string pubkey_setting() const { return encode_base64(public_text()); }

    static ToolKeys make(const std::filesystem::path& folder, const std::string& name) {
        ToolKeys keys{folder / (name + ".pub"), folder / (name + ".key")};
        run_minisign({"-G", "-W", "-f", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
        return keys;
    }

    // The signature file's text for `file`, with the trusted comment given.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        std::filesystem::path signature = file.string() + ".minisig";
        std::vector<std::string> arguments{"-S",           "-s", secret_file.string(), "-m",
                                           file.string(),  "-x", signature.string(),   "-t",
                                           trusted_comment};
        if (legacy)
            arguments.insert(arguments.begin() + 1, "-l");
        run_minisign(arguments);
        return read_text(signature);
    }
};

// A key pair made with libsodium, for signatures shaped by hand.
struct SodiumKeys {
    MinisignKeyId key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

    static SodiumKeys make(unsigned char id_byte) {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium could not be initialised");
        SodiumKeys keys;
        keys.key_id.fill(id_byte);
        crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
        return keys;
    }

    std::string public_text() const {
        std::string line = "Ed";
        line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        line.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
        return "untrusted comment: test key\n" + encode_base64(line) + "\n";
    }
    std::string pubkey_setting() const { return encode_base64(public_text()); }

    std::string detached(std::string_view message) const {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key.data());
        return signature;
    }

    // A signature file's text over `data`, as minisign lays it out.
    std::string sign(std::string_view data, const std::string& trusted_comment, bool prehashed = true) const {
        std::string message(data);
        if (prehashed) {
            message.assign(crypto_generichash_BYTES_MAX, '\0');
            crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        }
        std::string signature = detached(message);
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        line += signature;
        std::string global = detached(signature + trusted_comment);
        return "untrusted comment: test signature\n" + encode_base64(line) +
               "\ntrusted comment: " + trusted_comment + "\n" + encode_base64(global) + "\n";
    }
};

} // namespace ulvenard::update::testing
