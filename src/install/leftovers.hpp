#pragma once
// The folders an install, repair or uninstall makes in a managed folder while it works (download, staging
// and moved-aside folders) and removes when it ends: a launcher closed or killed in between leaves them
// behind, and this removes them again. A working folder is proved in use by its owner's lock on it
// (TempFolder), which the system drops with the owner, so no launcher process removes another's work,
// whatever became of the single-instance guard; and a moved-aside folder that a reply named as holding a
// build carries the kept mark, so its path stays valid for good.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "install/record.hpp"
#include "platform/fd.hpp"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvenard::install {

// The folder beside install.json that holds one note per install location the launcher started to work
// in before install.json named it, so that a launcher killed during a first install there still finds
// what it left.
inline constexpr std::string_view WORK_LOCATIONS_FOLDER = "work-locations";
inline constexpr std::string_view REMEMBER_LOCATION_FAILED = "Could not remember the install location. ";

// Whether `name` is one the launcher gives its working folders: a download, staging or moved-aside prefix
// followed by exactly six letters or digits.
bool is_working_folder_name(std::string_view name);

// Notes the canonical `location` beside `record_path` unless `library` names it already (as an entry's,
// the current one's or the preferred location). Called before the first working folder is made there.
Result<void> remember_location(const std::filesystem::path& record_path, const Library& library,
                               const std::filesystem::path& location);

// Working folders that a clean-up has taken: each one's lock is held, so no owner is at work in it, and
// nothing can start there until they are removed.
class Leftovers {
public:
    Leftovers() = default;
    Leftovers(Leftovers&&) noexcept = default;
    Leftovers& operator=(Leftovers&&) noexcept = default;

    void add(std::filesystem::path folder, platform::UniqueFd lock) {
        m_folders.emplace_back(std::move(folder), std::move(lock));
    }
    bool empty() const { return m_folders.empty(); }
    // Removes every one, leaving what this user does not own; failures ignored: what stays is tried
    // again next time.
    void remove();

private:
    std::vector<std::pair<std::filesystem::path, platform::UniqueFd>> m_folders;
};

// Takes every folder directly in `managed` whose name is a working folder's, that no entry of `library`
// names as its build, that this user owns, that carries no kept mark and whose lock no live owner holds,
// provided `managed` is a plain folder carrying the marker. Links are never followed. Quick: it only
// lists `managed` and tries one lock per candidate.
void claim_leftovers(const std::filesystem::path& managed, const Library& library, Leftovers& into);

// The same for every managed folder the record knows (those of every entry's install location and of
// the preferred one) and for every remembered location. A record that cannot be read takes nothing.
Leftovers claim_leftovers(const std::filesystem::path& record_path);

// Claims and removes, on the calling thread.
void remove_leftovers(const std::filesystem::path& managed, const Library& library);
void remove_leftovers(const std::filesystem::path& record_path);

// The start-up sweep of the running launcher: claims and removes on a thread of its own, taking no
// operation lock, so no command waits for it or is refused while it runs.
void sweep_leftovers_at_start(const framework::AppHandle& app);

} // namespace ulvenard::install
