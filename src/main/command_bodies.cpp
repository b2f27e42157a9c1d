/*
 * Builds the CommandBodies table that connects each page command to the launcher's install,
 * official, social, update and dialog functions. Each body is a function or a small lambda that
 * adapts its parameters and, where needed, turns a typed result into a Json reply, passing any
 * error string on unchanged through fail. The bodies that use catalogs each get their own
 * ReleaseCatalogs, built once when the table is built. body_missing_error provides the message for
 * a command that has no body.
 */
#include "main/command_bodies.hpp"

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "config/patch_notes.hpp"
#include "install/archive.hpp"
#include "install/export_install.hpp"
#include "install/manage.hpp"
#include "install/play.hpp"
#include "install/record.hpp"
#include "install/status.hpp"
#include "main/launch_at_startup.hpp"
#include "main/picker.hpp"
#include "official/catalogs.hpp"
#include "official/install_release.hpp"
#include "social/friends_request.hpp"
#include "update/self_update.hpp"

namespace ulvenard::main {

namespace {

Json built_in_patch_notes() {
    // The notes are read from the built-in RELEASE_NOTES text, so this reply needs no file or
    // network access.
    std::vector<config::PatchNote> notes = config::patch_notes(config::RELEASE_NOTES);
    // Read back from the writer of the notes, so the reply has exactly its form and key order.
    return Json::parse(config::patch_notes_json(notes));
}

Result<Json> status_reply(const AppHandle& app, install::Game& game) {
    // The launch-at-startup state is passed as a callable rather than a value, so it is queried
    // only if launcher_status calls it.
    Result<install::LauncherStatus> status =
        install::launcher_status(app, game, [&] { return launch_at_startup_enabled(app); });
    if (!status)
        return fail(std::move(status.error()));
    return install::write_launcher_status(*status);
}

// The catalogs of the built-in download service. Each official fetch works in a folder of its own beside
// install.json, where the next start finds it when the launcher was killed during the download.
official::ReleaseCatalogs built_in_catalogs() {
    // When the record path cannot be found, an empty folder path is passed instead of an error, so
    // building the table itself never fails.
    Result<fs::path> record_path = install::install_record_path(config::IDENTIFIER);
    return official::ReleaseCatalogs(official::built_in_catalog_settings(), install::Downloader(),
                                     record_path ? official::catalog_downloads_folder(*record_path)
                                                 : fs::path());
}

// The official catalog from the built-in download service through the system's curl, or a private file.
Result<Json> list_downloads(const official::ReleaseCatalogs& catalogs,
                            const std::optional<fs::path>& catalog) {
    auto listed = catalogs.list_downloads(catalog);
    if (!listed)
        return fail(std::move(listed.error()));
    // Only a successful listing is turned into Json; the error text is passed on as it is.
    return official::catalog_releases_json(*listed);
}

// Repairs of catalog downloads look their release up in the same catalogs the downloads came from.
install::FullPackageFinder full_package_finder(official::ReleaseCatalogs catalogs) {
    // The catalogs are moved into the lambda, so the finder owns its copy and stays usable after
    // this function returns.
    return [catalogs = std::move(catalogs)](const std::optional<fs::path>& catalog,
                                            const core::Version& version) -> Result<install::Package> {
        auto found = catalogs.find_catalog_release(catalog, version);
        if (!found)
            return fail(std::move(found.error()));
        // Only the full package of the found release is returned, moved out of the lookup result.
        return std::move(found->release.full);
    };
}

// The self-update reads the same built-in facility settings that the application context carries.
update::SelfUpdateSettings built_in_self_update() {
    update::SelfUpdateSettings settings;
    // The facility settings start as an empty object whose only key is "updater".
    settings.facility_settings = Json::object();
    settings.facility_settings["updater"] =
        config::updater_settings(config::DOWNLOADS_HOST, config::UPDATE_PUBKEY);
    // An empty CA_FILE leaves ca_file at its default instead of setting an empty path.
    if (!config::CA_FILE.empty())
        settings.options.ca_file = fs::path(config::CA_FILE);
    return settings;
}

} // namespace

CommandBodies launcher_command_bodies(std::shared_ptr<framework::gtk::Dialogs> dialogs) {
    CommandBodies bodies;
    bodies.patch_notes = built_in_patch_notes;
    bodies.launcher_status = status_reply;
    bodies.set_launch_at_startup = set_launch_at_startup;
    // The wrappers take their parameters by value to match the body signatures and then forward
    // them to the install functions.
    bodies.play_game = [](AppHandle app, std::optional<fs::path> build) {
        return install::play_game(app, build);
    };
    // The init-capture runs once, here, so the catalogs are built with the table and not on each
    // call; the three catalog bodies get separate instances.
    bodies.list_downloads = [catalogs = built_in_catalogs()](std::optional<fs::path> catalog) {
        return list_downloads(catalogs, catalog);
    };
    bodies.download_release = [catalogs = built_in_catalogs()](AppHandle app, std::optional<fs::path> catalog,
                                                               std::optional<core::Version> version,
                                                               fs::path parent, bool repair) {
        // The braced request takes its fields in the order catalog, version, parent, repair.
        return official::download_release(
            app, catalogs, install::Downloader(),
            {std::move(catalog), std::move(version), std::move(parent), repair});
    };
    bodies.list_releases = [](fs::path root) -> Result<Json> {
        auto releases = install::list_releases(root);
        if (!releases)
            return fail(std::move(releases.error()));
        return install::archive_releases_json(*releases);
    };
    bodies.switch_release = [](AppHandle app, fs::path root, core::Version version, fs::path parent,
                               bool repair) {
        return install::switch_release(app, root, version, parent, repair);
    };
    bodies.install_game = [](AppHandle app, fs::path source, fs::path parent) {
        return install::install_game(app, source, parent);
    };
    // The repair finder looks releases up in catalogs built the same way as those the downloads
    // came from.
    bodies.manage_installation =
        [finder = full_package_finder(built_in_catalogs())](AppHandle app, install::InstallationAction action,
                                                            std::optional<fs::path> installation) {
            return install::manage_installation(app, action, installation, finder);
        };
    bodies.friends_request = [](social::Social& social, Json action) {
        return social::friends_request(social, action);
    };
    // The dialogs pointer is moved into the folder chooser, which shares ownership of it from then
    // on.
    bodies.choose_folder = launcher_choose_folder(std::move(dialogs));
    // The self-update settings are built once, when the table is built, and every call reuses
    // them.
    bodies.install_launcher_update = [settings = built_in_self_update()](AppHandle app) {
        return update::install_launcher_update(app, settings);
    };
    return bodies;
}

std::string body_missing_error(std::string_view command) {
    // For example, the command "play_game" gives: This launcher build cannot run `play_game` yet.
    return "This launcher build cannot run `" + std::string(command) + "` yet.";
}

} // namespace ulvenard::main
