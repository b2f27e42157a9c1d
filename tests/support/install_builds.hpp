#pragma once
// For tests of the game library: an install location in a fresh temporary folder with its marked managed
// folder, real build folders made in it with the files a test names, the install records describing them,
// and install.json beside them.

#include "core/temp.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "install/verify.hpp"
#include "platform/folders.hpp"
#include "support/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ulvenard::install::testing {

namespace fs = std::filesystem;

using ::ulvenard::testing::write_bytes;

inline core::Version version(std::string_view text) {
    return core::Version::parse(text).value();
}

struct FileSpec {
    std::string relative;
    std::string content;
    bool executable = false;
};

// What a build folder holds: the executable and its pack, plus the two online-services libraries that
// every build of 0.7.0 and later lists.
inline std::vector<FileSpec> complete_files(std::string executable_content = "game",
                                            std::string executable = std::string(DEFAULT_EXECUTABLE)) {
    std::string pack = fs::path(executable).replace_extension("pck").string();
    return {{executable, std::move(executable_content), true},
            {pack, "pack"},
            {"ulvenard_eos.dll", "eos"},
            {"EOSSDK-Win64-Shipping.dll", "sdk"}};
}

class BuildLocation {
public:
    BuildLocation() : BuildLocation(std::nullopt) {}
    // With the install location in `games` (a folder on a games drive, say) and the record still in the
    // fresh temporary folder.
    explicit BuildLocation(const std::optional<fs::path>& games) {
        m_base = fs::canonical(m_root.path());
        m_location = (games ? fs::canonical(*games) : m_base) / "Games";
        fs::create_directories(m_location);
        m_managed = managed_folder_of(m_location);
        if (!ensure_managed_folder(m_managed))
            throw std::runtime_error("could not make the managed folder");
        m_record = m_base / "data" / "com.ulvenard.launcher" / INSTALL_RECORD_FILE;
    }

    const fs::path& base() const { return m_base; }
    const fs::path& location() const { return m_location; }
    const fs::path& managed() const { return m_managed; }
    const fs::path& record() const { return m_record; }

    // A build folder `name` in the managed folder with `files`, and the record that lists them.
    Installed make_build(const std::string& name, std::optional<core::Version> recorded,
                         const fs::path& source, std::vector<FileSpec> files = complete_files()) {
        Installed entry;
        entry.source = source;
        entry.parent = m_location;
        entry.build = m_managed / name;
        entry.version = std::move(recorded);
        fs::create_directories(entry.build);
        for (const FileSpec& file : files) {
            write_bytes(entry.build / file.relative, file.content);
            if (file.executable)
                ::chmod((entry.build / file.relative).c_str(), 0755);
            entry.files.push_back(game_file(entry.build, file.relative).value());
        }
        return entry;
    }

    void save(const Library& library) const {
        Result<void> saved = save_library(m_record, library);
        if (!saved)
            throw std::runtime_error("could not save the record: " + saved.error());
    }

private:
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "library-test-").value();
    fs::path m_base;
    fs::path m_location;
    fs::path m_managed;
    fs::path m_record;
};

// The library with `entries` activated in this order: the last is current.
inline Library activated(std::vector<Installed> entries) {
    Library library;
    if (!entries.empty())
        library.current = entries.back();
    library.versions = std::move(entries);
    return library;
}

} // namespace ulvenard::install::testing
