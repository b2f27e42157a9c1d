#pragma once
// How paths are compared and shown: equality by components, the text of a path for the user, and the
// form a path takes on a child's command line or inside a message. POSIX paths carry no verbatim prefix,
// so the last two only make the text valid UTF-8.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart, as
// Unicode recommends).
std::string lossy_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The path as the user sees it: its text, made valid UTF-8.
std::string display_path(const std::filesystem::path& path);

// The form of a path for command lines and message texts: the path unchanged (there is no verbatim
// prefix to drop on this system).
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The components path equality compares: "/" for a root, then the names. Repeated separators, a
// trailing separator and "." components other than a leading one are dropped; ".." stays a name.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Two paths name the same entry by their components (exact bytes, case included); nothing is resolved
// on disk. "/a//b/" equals "/a/b"; "a" and "./a" differ, as do "/a" and "a".
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The path rebuilt from path_components: one spelling for every path paths_equal calls the same, whose
// parent and last name are those of the folder it names ("/a/b/." and "/a//b/" both give "/a/b").
std::filesystem::path plain_form(const std::filesystem::path& path);

} // namespace ulvenard
