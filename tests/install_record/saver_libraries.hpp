#pragma once
// The two records the saving child writes in turn and the test tells apart: a small one and a large one,
// so that a save cut short could never pass for either.

#include "install/record.hpp"

#include <string>

namespace ulvenard::install::kill_test {

inline Installed saver_entry(int index, int files) {
    Installed entry;
    std::string version = "1." + std::to_string(index) + ".0";
    entry.source = "/exports/" + version;
    entry.parent = "/games";
    entry.build = "/games/Ulvenard/" + version;
    entry.version = core::Version::parse(version).value();
    for (int i = 0; i < files; ++i)
        entry.files.push_back(GameFile{"data/part-" + std::to_string(i) + ".bin",
                                       static_cast<std::uint64_t>(i),
                                       std::string(64, static_cast<char>('a' + i % 6))});
    return entry;
}

inline Library small_library() {
    Library library;
    library.current = saver_entry(0, 2);
    library.versions = {*library.current};
    return library;
}

inline Library large_library() {
    Library library;
    for (int i = 0; i < 20; ++i)
        library.versions.push_back(saver_entry(i, 100));
    library.current = library.versions.back();
    library.preferred_parent = "/games";
    library.play_target = library.versions.front().build;
    return library;
}

} // namespace ulvenard::install::kill_test
