#pragma once
// `choose_folder`: the system's folder picker, or its file picker limited to private preview catalogs,
// with the chosen location handed back as display text. It checks nothing about the location itself; the
// command that receives it next does.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "framework/gtk/dialogs.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::main {

inline constexpr std::string_view CATALOG_FILTER_NAME = "Private preview catalog";
inline constexpr std::string_view CATALOG_EXTENSION = "json";
inline constexpr std::string_view URL_NOT_A_PATH = "URL is not a valid path";

// The local path a file URL names: "file:///a/b%20c" and "file://localhost/a/b%20c" give "/a/b c". Any
// other scheme or host has no local path here, and neither has a segment that decodes to a separator or
// a NUL, or a URL with a query or fragment: URL_NOT_A_PATH.
Result<std::filesystem::path> file_url_to_path(std::string_view url);

// Shows one dialog titled `title` and waits for it to close: the catalog file picker when `catalog` is
// true, else (false or absent) the folder picker. Nothing when the user cancels.
Result<std::optional<std::string>> choose_folder(framework::gtk::Dialogs& dialogs, const std::string& title,
                                                 std::optional<bool> catalog);

// The command's body over `dialogs`; by default the system's own, run on the GTK main thread.
std::function<Result<std::optional<std::string>>(framework::AppHandle, std::string, std::optional<bool>)>
launcher_choose_folder(std::shared_ptr<framework::gtk::Dialogs> dialogs = {});

} // namespace ulvenard::main
