#pragma once
// Whether a build folder is in use by a running program: the check that stands in for the refusal to
// rename a folder in use, which the launcher relies on before it moves a build aside.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace ulvenard::install {

// The first process this user can see whose executable or working folder lies in `folder` (the folder
// itself or anything below it, compared by components), or that holds a file or folder of it open or
// has a file of it mapped, or nothing; this process's own open and mapped files do not count. `folder`
// is canonical. Processes that end while the table is read, or whose links cannot be read, count as not
// using it.
std::optional<pid_t> process_using_folder(const std::filesystem::path& folder);

} // namespace ulvenard::install
