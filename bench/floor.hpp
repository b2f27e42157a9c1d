#pragma once
// The floor a quick check of a build's files is measured against: the least any check of them can do.

#include "install/record.hpp"
#include "need.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace ulvenard::bench {

// One thread, one fstatat per recorded file below an open handle of its build folder, not following a
// link, checking that it is a regular file of the recorded size.
inline void stat_every_file(const install::Installed& entry) {
    int folder = ::open(entry.build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw GiveUp{"cannot open " + entry.build.string()};
    for (const install::GameFile& file : entry.files) {
        struct stat st;
        if (::fstatat(folder, file.relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != file.bytes) {
            ::close(folder);
            throw GiveUp{"the floor's loop does not see " + file.relative.string()};
        }
    }
    ::close(folder);
}

} // namespace ulvenard::bench
