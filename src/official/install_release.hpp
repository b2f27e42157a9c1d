#pragma once
// Installing releases of a download catalog (the official one or a private preview file): the
// `download_release` command's work, which reuses an intact installed copy, patches an installed base
// release or downloads the full build.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/app.hpp"
#include "install/download.hpp"
#include "install/game.hpp"
#include "install/install_outcome.hpp"
#include "install/record.hpp"
#include "official/catalog.hpp"
#include "official/catalogs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::official {

inline constexpr std::string_view NO_RELEASES = "The download catalog has no releases.";
inline constexpr std::string_view UPDATE_COMPONENT_MISSING =
    "The launcher is missing its update component. Reinstall Ulvenard Launcher.";

// The full build's patch and signature together.
std::uint64_t full_package_total(const Release& release);
// The update patch and its signature together; none without an update patch.
std::optional<std::uint64_t> delta_total(const Release& release);

// What an install from a catalog uses besides its request. Copies share nothing.
struct ReleaseTools {
    install::Downloader downloader;
    // The patch tool; whether it exists is asked only once something must be downloaded.
    std::filesystem::path butler;
    install::ProgressSink progress;
};

// Installs one release into the managed folder of `location`: an intact installed copy of it is
// activated as it is ("cached", unless `repair`), else its update patch is applied over an intact
// installed base release ("download_patch", only when smaller than the full build and not `repair`), else
// the full build is downloaded ("download"). A rebuilt build is checked, recorded under `source` and
// activated; a rolling one replaces the previous rolling installation.
Result<install::InstallOutcome> install_catalog_release(const ReleaseTools& tools,
                                                        std::filesystem::path source, Release release,
                                                        const std::filesystem::path& location,
                                                        const std::filesystem::path& record_path, bool repair,
                                                        bool rolling);

// The catalog's newest release, installed as the rolling installation.
Result<install::InstallOutcome> download_latest_release(const ReleaseCatalogs& catalogs,
                                                        const ReleaseTools& tools,
                                                        const std::optional<std::filesystem::path>& catalog,
                                                        const std::filesystem::path& location,
                                                        const std::filesystem::path& record_path);

// One `download_release` request as the page sends it.
struct DownloadRequest {
    std::optional<std::filesystem::path> catalog; // none: the official catalog
    std::optional<core::Version> version;         // none: the newest release, as the rolling installation
    std::filesystem::path parent;
    bool repair = false; // used only with a version
};

// Where the command finds the patch tool and the install record; each is asked once the operation lock
// is held and the game is known not to run.
struct CommandPaths {
    std::function<Result<std::filesystem::path>()> butler;
    std::function<Result<std::filesystem::path>()> record;
};

// The command's work: tries the operation lock (refusing at once while another library command runs),
// refuses while the game runs, and holds the lock to the end. Nothing is read, downloaded or written
// before both checks passed.
Result<install::InstallOutcome> download_release(install::Game& game, const ReleaseCatalogs& catalogs,
                                                 const install::Downloader& downloader,
                                                 const CommandPaths& paths,
                                                 const install::ProgressSink& progress,
                                                 const DownloadRequest& request);

// The same with `Game` from the handle, butler beside the launcher, the record at install_record_path and
// progress as `download-progress` events of the handle.
Result<install::InstallOutcome> download_release(const framework::AppHandle& app,
                                                 const ReleaseCatalogs& catalogs,
                                                 const install::Downloader& downloader,
                                                 const DownloadRequest& request);

} // namespace ulvenard::official
