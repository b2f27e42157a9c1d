#pragma once
// The stand-in of the maker's download service: three releases of the stand-in game, built as full builds
// and one patch by the stand-in patch tool of the build, listed in a release catalog signed with the
// stand-in release key; a launcher-update manifest signed with the stand-in update key, and a stand-in
// installer that only reports that it ran. Served over loopback HTTPS below windows-x64/, game files at a
// pace a player can watch the progress bar at.

#include "core/result.hpp"
#include "support/tls_server.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace ulvenard::stand_in {

// The folder that stand_in_keys.cmake made, and the public halves of its keys.
struct StandInKeys {
    std::filesystem::path folder;
    // 64 hexadecimal digits, as ULVENARD_RELEASE_KEY takes it.
    std::string release_key;
    // Base64 of update.pub, as ULVENARD_UPDATE_PUBKEY takes it.
    std::string update_pubkey;

    testing::TestAuthority authority() const;
    std::filesystem::path release_secret() const { return folder / "release-key.pem"; }
    std::filesystem::path update_public() const { return folder / "update.pub"; }
    std::filesystem::path update_secret() const { return folder / "update.key"; }
};

Result<StandInKeys> read_stand_in_keys(const std::filesystem::path& folder);

// The releases, oldest first; the patch goes from the second to the third.
inline constexpr const char* RELEASE_VERSIONS[] = {"0.7.2-alpha", "0.7.3-alpha", "0.8.0-alpha"};
// The version the update manifest offers when told to offer one.
inline constexpr const char* OFFERED_LAUNCHER_VERSION = "99.0.0";

struct DownloadServiceOptions {
    std::filesystem::path butler;
    std::filesystem::path game;
    // The 40-byte line signed in front of the catalog, as the launcher's build has it.
    std::string signed_prefix;
    // The version the update manifest names: the launcher's own (nothing newer is offered) unless told.
    std::string launcher_version;
    // Where the stand-in installer writes one line per run.
    std::filesystem::path installer_report;
    // Bytes of game files sent per second; 0 sends them at once.
    std::size_t pace = 4 << 20;
};

class DownloadService {
public:
    // Builds every file in `work` (which must stay while the service runs) and serves them once started.
    static Result<std::unique_ptr<DownloadService>> make(const StandInKeys& keys,
                                                         const testing::TestCertificate& certificate,
                                                         const std::filesystem::path& work,
                                                         const DownloadServiceOptions& options);

    // False when the port is taken; 0 takes a free one.
    bool start(int port);
    // "https://127.0.0.1:<port>/"
    std::string origin() const { return m_server.origin(); }

    // The catalog envelope's payload text, as signed.
    const std::string& catalog_payload() const { return m_catalog_payload; }

    DownloadService(const testing::TestCertificate& certificate, std::size_t pace);

private:
    void serve(const std::string& name, const httplib::Request& request, httplib::Response& response) const;

    std::size_t m_pace;
    std::string m_catalog_payload;
    // Name below windows-x64/ to content; filled before the server starts, read-only afterwards.
    std::map<std::string, std::string> m_files;
    testing::TestHttpsServer m_server;
};

} // namespace ulvenard::stand_in
