/*
 * Builds every file the service hands out when `make` runs and keeps them in memory, keyed by
 * their names below windows-x64/. Each release gets a full package, made by diffing an empty
 * folder against a freshly written build, and the last release also gets a delta from the one
 * before it. The catalog payload is signed with the release key behind a prefix, and an installer
 * script and its manifest are signed with the update key. `make` also registers the single GET
 * route that hands each name to `serve`, so `start` only opens the HTTPS server. `serve` only
 * reads the map, and sends .pwr files in timed pieces when a pace is set.
 */
#include "download_service.hpp"

#include "core/sha256.hpp"
#include "install/butler.hpp"
#include "platform/files.hpp"
#include "update/minisign.hpp"
#include "update/testing_keys.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace ulvenard::stand_in {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* GAME_EXECUTABLE = "Ulvenard.exe";
constexpr const char* INSTALLER_NAME = "ulvenard-launcher-installer";
// The pack's bulk is the same in every release, so the patch between two releases is a small part of a
// full build, as with the real game.
constexpr std::size_t WORLD_BYTES = 2 << 20;
// The size of each piece `serve` sends of a paced patch; `serve` sleeps once before each piece.
constexpr std::size_t PIECE = 64 << 10;

// Wraps platform::read_file so that the error text names the path; on success the bytes are moved
// out, not copied.
Result<std::string> read_bytes(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes)
        return fail("cannot read " + path.string() + ": " + bytes.error().text());
    return std::move(*bytes);
}

// Missing parent folders are created first, and a failure there is not checked on its own: it
// shows up as the stream failing. The stream state is checked after close, so an error while
// flushing counts too. An existing file is truncated.
Result<void> write_bytes(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        return fail("cannot write " + path.string());
    return {};
}

// Bytes that look like data and do not compress: a fixed xorshift sequence.
std::string world_data() {
    // Each call gives the same WORLD_BYTES bytes, because the state always starts from the same
    // seed. `make` calls it once and hands the result to every build, so data/world.dat is
    // identical in every release. Each byte is the top 8 bits of the state after one xorshift
    // step.
    std::string bytes(WORLD_BYTES, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

// One release's build as the game's Windows export lays it out, with the stand-in game as its executable.
Result<void> write_build(const fs::path& folder, const std::string& version, const std::string& game,
                         const std::string& world) {
    // Only the pack and ulvenard_eos.dll carry the version. The executable, the SDK dll and
    // world.dat are the same bytes in every release, so a delta only has to carry the two small
    // files that change.
    const std::pair<std::string, std::string> files[] = {
        {GAME_EXECUTABLE, game},
        {"Ulvenard.pck", "Ulvenard stand-in pack\nversion " + version + "\n"},
        {"ulvenard_eos.dll", "stand-in online-services glue " + version + "\n"},
        {"EOSSDK-Win64-Shipping.dll", "stand-in online-services SDK\n"},
        {"data/world.dat", world},
    };
    // Stops at the first file that cannot be written and returns its error; files already written
    // stay.
    for (const auto& [name, content] : files) {
        if (auto written = write_bytes(folder / name, content); !written)
            return written;
    }
    // Sets mode 0755 on the executable; any error here is returned instead of being ignored like
    // the folder creation.
    std::error_code error;
    fs::permissions(folder / GAME_EXECUTABLE,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    if (error)
        return fail("cannot make the stand-in game executable: " + error.message());
    return {};
}

// The Ed25519 signature of `message` with the PEM secret key, in lower-case hexadecimal.
Result<std::string> sign_hex(const fs::path& secret, std::string_view message) {
    // The key file is closed as soon as it is parsed, so no later failure leaves it open.
    std::FILE* file = std::fopen(secret.c_str(), "rb");
    if (file == nullptr)
        return fail("cannot read the release key " + secret.string());
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr)
        return fail("the release key is not a PEM private key: " + secret.string());
    // OpenSSL signs Ed25519 with a null digest in one pass over the message. The && chain
    // short-circuits, so a null context skips signing. The context and key are both freed on every
    // path after the key loads. `ok` also needs exactly 64 bytes back, so a key of another type
    // fails here.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    const bool ok =
        context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1 &&
        length == sizeof signature;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok)
        return fail("signing the catalog failed (is the release key Ed25519?)");
    return to_hex({signature, sizeof signature});
}

// The url is relative, under windows-x64/, and uses the same digest name under which `add_package`
// stores the content, so every catalog entry can be fetched from this service.
Json artifact_json(const std::string& name, const std::string& content) {
    return Json{{"url", "windows-x64/" + name}, {"bytes", content.size()}, {"sha256", sha256_hex(content)}};
}

} // namespace

// The test certificate authority's files live in the same keys folder.
testing::TestAuthority StandInKeys::authority() const {
    return {folder / "authority.pem", folder / "authority-key.pem"};
}

// Parsing does not throw: bad JSON gives a discarded value, which is not an object, so it gets the
// same "damaged" message as a missing member.
Result<StandInKeys> read_stand_in_keys(const fs::path& folder) {
    auto text = read_bytes(folder / "public.json");
    if (!text)
        return fail("No stand-in keys in " + folder.string() +
                    ": make them with cmake -DFOLDER=<folder> -P tests/services/stand_in_keys.cmake");
    Json publics = Json::parse(*text, nullptr, false);
    if (!publics.is_object() || !publics.contains("release_key") || !publics["release_key"].is_string() ||
        !publics.contains("update_pubkey") || !publics["update_pubkey"].is_string())
        return fail("The stand-in keys' public.json is damaged: " + (folder / "public.json").string());
    return StandInKeys{folder, publics["release_key"].get<std::string>(),
                       publics["update_pubkey"].get<std::string>()};
}

DownloadService::DownloadService(const testing::TestCertificate& certificate, std::size_t pace)
    : m_pace(pace), m_server(certificate) {}

Result<std::unique_ptr<DownloadService>> DownloadService::make(const StandInKeys& keys,
                                                               const testing::TestCertificate& certificate,
                                                               const fs::path& work,
                                                               const DownloadServiceOptions& options) {
    // The service is created first so that `add_package` can put packages straight into its map.
    auto service = std::make_unique<DownloadService>(certificate, options.pace);
    auto game = read_bytes(options.game);
    if (!game)
        return std::unexpected(game.error());
    const std::string world = world_data();

    // The empty folder is the old side of every full package's diff, so the patch carries the
    // whole build.
    const fs::path empty = work / "empty";
    std::error_code error;
    fs::create_directories(empty, error);
    // Each package goes in under its digest, as the maker's service names them.
    auto add_package = [&](const fs::path& old_build, const fs::path& new_build,
                           const std::string& stem) -> Result<Json> {
        // The work-folder name (the stem) only names the patch tool's output, which it expects to
        // find with a .sig beside it. What gets served is the digest name.
        const fs::path patch = work / (stem + ".pwr");
        if (auto made = install::run_butler(
                {options.butler, {"diff", old_build.string(), new_build.string(), patch.string()}});
            !made)
            return fail("The stand-in patch tool could not make " + stem + ": " + made.error());
        auto patch_bytes = read_bytes(patch);
        auto signature_bytes = read_bytes(patch.string() + ".sig");
        if (!patch_bytes || !signature_bytes)
            return fail("The stand-in patch tool left no package for " + stem);
        const std::string patch_name = sha256_hex(*patch_bytes) + ".pwr";
        const std::string signature_name = sha256_hex(*signature_bytes) + ".pwr.sig";
        Json package{{"patch", artifact_json(patch_name, *patch_bytes)},
                     {"signature", artifact_json(signature_name, *signature_bytes)}};
        service->m_files[patch_name] = std::move(*patch_bytes);
        service->m_files[signature_name] = std::move(*signature_bytes);
        return package;
    };

    // Builds go into work/builds/<version>. With the three versions, 0.7.2-alpha and 0.7.3-alpha
    // get only "full", and 0.8.0-alpha also gets a "delta" from 0.7.3-alpha with stem
    // "0.7.3-alpha-to-0.8.0-alpha". The delta reads the previous build that the earlier pass left
    // in place, and `i - 1` needs at least two versions.
    Json releases = Json::array();
    for (std::size_t i = 0; i < std::size(RELEASE_VERSIONS); ++i) {
        const std::string version = RELEASE_VERSIONS[i];
        const fs::path build = work / "builds" / version;
        if (auto written = write_build(build, version, *game, world); !written)
            return std::unexpected(written.error());
        auto full = add_package(empty, build, version);
        if (!full)
            return std::unexpected(full.error());
        Json release{{"version", version}, {"full", std::move(*full)}};
        if (i + 1 == std::size(RELEASE_VERSIONS)) {
            const std::string from = RELEASE_VERSIONS[i - 1];
            auto delta = add_package(work / "builds" / from, build, from + "-to-" + version);
            if (!delta)
                return std::unexpected(delta.error());
            // The delta entry is "from" followed by the package's "patch" and "signature" members,
            // merged in by update.
            Json entry{{"from", from}};
            entry.update(*delta);
            release["delta"] = std::move(entry);
        }
        releases.push_back(std::move(release));
    }
    // The payload is dumped once and kept. The signature covers signed_prefix followed by exactly
    // these bytes, and the envelope embeds the payload as a string, so its text reaches the
    // launcher unchanged.
    service->m_catalog_payload = Json{{"schema", 1}, {"releases", std::move(releases)}}.dump();
    auto signature = sign_hex(keys.release_secret(), options.signed_prefix + service->m_catalog_payload);
    if (!signature)
        return std::unexpected(signature.error());
    service->m_files["catalog.json"] =
        Json{{"payload", service->m_catalog_payload}, {"signature", *signature}}.dump();

    // The installer only says that it ran, with the arguments the launcher gave it.
    const std::string report = options.installer_report.string();
    // The path is pasted between single quotes in the script, so a quote inside it would end the
    // quoting.
    if (report.find('\'') != std::string::npos)
        return fail("The installer report path must not hold a single quote: " + report);
    // Each run appends one line, with all of the installer's arguments joined by spaces through
    // $*.
    const std::string installer = "#!/bin/sh\n"
                                  "printf 'The stand-in launcher installer ran: %s\\n' \"$*\" >> '" +
                                  report + "'\n";
    const fs::path installer_file = work / INSTALLER_NAME;
    if (auto written = write_bytes(installer_file, installer); !written)
        return std::unexpected(written.error());
    std::string installer_signature;
    // ToolKeys reports failure by throwing; the exception is turned into a failed Result. The text
    // signed with the file names the installer and the offered version.
    try {
        update::testing::ToolKeys tool{keys.update_public(), keys.update_secret()};
        installer_signature = tool.sign(installer_file, "file:" + std::string(INSTALLER_NAME) +
                                                            " version:" + options.launcher_version);
    } catch (const std::exception& failure) {
        return fail(std::string("Signing the stand-in installer failed: ") + failure.what());
    }
    // The installer is served under its plain name, not a digest, which is the name the manifest's
    // url gives.
    service->m_files[INSTALLER_NAME] = installer;
    // The address is relative: the updater takes it against the manifest's own https address.
    service->m_files["launcher-update.json"] = Json{
        {"version", options.launcher_version},
        {"url", INSTALLER_NAME},
        {"signature", update::encode_base64(installer_signature)},
        {"notes", "A stand-in launcher update."}}.dump();

    // The handler reaches the service through a raw pointer to the object the returned unique_ptr
    // owns. [^/]+ matches one name with no further slash, and every key in m_files is such a name.
    service->m_server.server().Get(
        R"(/windows-x64/([^/]+))",
        [raw = service.get()](const httplib::Request& request, httplib::Response& response) {
            raw->serve(request.matches[1], request, response);
        });
    return service;
}

// With port 0 the server picks a free port and success is reported without a check; any other port
// goes to start_on, whose false means the port is taken.
bool DownloadService::start(int port) {
    if (port == 0) {
        m_server.start();
        return true;
    }
    return m_server.start_on(port);
}

void DownloadService::serve(const std::string& name, const httplib::Request&,
                            httplib::Response& response) const {
    auto file = m_files.find(name);
    if (file == m_files.end()) {
        response.status = 404;
        return;
    }
    const std::string& content = file->second;
    // Signatures (.pwr.sig), the catalog, the manifest and the installer always go out whole; only
    // .pwr files are paced.
    if (m_pace == 0 || !name.ends_with(".pwr")) {
        response.set_content(content, "application/octet-stream");
        return;
    }
    // Patches go out in pieces at the pace, so the launcher's progress bar has time to move.
    const auto pause = std::chrono::microseconds(PIECE * 1'000'000 / m_pace);
    // httplib calls the provider with the offset already sent and the length still to send, and
    // moves on by what was written. Each call sleeps, then writes at most PIECE bytes. A
    // 204800-byte patch goes out as 65536, 65536, 65536 and 8192 bytes, after four pauses. The
    // lambda holds a reference into m_files, which stays unchanged while the server runs.
    response.set_content_provider(
        content.size(), "application/octet-stream",
        [&content, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t piece = std::min(length, PIECE);
            std::this_thread::sleep_for(pause);
            return sink.write(content.data() + offset, piece);
        });
}

} // namespace ulvenard::stand_in
