/*
 * Turns a result of the system's folder or catalog-file dialog into display text for the
 * `choose_folder` command. `choose_folder` asks `Dialogs` for one pick. A plain path goes straight
 * to `display_path`. A URL first passes through `file_url_to_path`, which keeps only local file
 * URLs and decodes each path segment with `percent_decode`. `launcher_choose_folder` binds a
 * dialogs object into the command's body.
 */
#include "main/picker.hpp"

#include "config/app_config.hpp"
#include "core/hex.hpp"
#include "core/paths.hpp"
#include "core/url.hpp"
#include "framework/gtk/main_thread.hpp"

namespace ulvenard::main {
namespace {

namespace gtk = framework::gtk;

// Percent-decodes one path segment as the URL standard does: a "%" not followed by two hexadecimal
// digits stays as it is.
std::string percent_decode(std::string_view segment) {
    std::string decoded;
    decoded.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // The bound leaves room for both hex digits after the "%": in "b%20c" the "%" is at index
        // 1 and 3 < 5 holds.
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int high = core::hex_digit_value(segment[i + 1]);
            int low = core::hex_digit_value(segment[i + 2]);
            if (high >= 0 && low >= 0) {
                // Two hex digits give one byte: "%20" is 2 * 16 + 0 = 32, a space, and `i` then
                // skips both digits.
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += segment[i];
    }
    return decoded;
}

bool is_local_host(const std::optional<core::UrlHost>& host) {
    if (!host)
        return true;
    return host->kind == core::UrlHostKind::Empty ||
           (host->kind == core::UrlHostKind::Domain && host->text == "localhost");
}

} // namespace

Result<std::filesystem::path> file_url_to_path(std::string_view text) {
    Result<core::Url> url = core::parse_url(text);
    // A query or fragment has no place in a local path, so rather than being dropped it makes the
    // whole URL fail.
    if (!url || url->scheme != "file" || !is_local_host(url->host) || url->opaque_path || url->query ||
        url->fragment)
        return fail(std::string(URL_NOT_A_PATH));
    std::string path;
    for (const std::string& segment : url->path) {
        std::string decoded = percent_decode(segment);
        // A decoded separator would split one name into two, and a NUL ends the path early: either way
        // the path would name something else than the location the dialog reported.
        if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos)
            return fail(std::string(URL_NOT_A_PATH));
        path += '/';
        path += decoded;
    }
    // With no segments at all the loop adds nothing; the root is still a path.
    if (path.empty())
        path.push_back('/');
    return std::filesystem::path(path);
}

Result<std::optional<std::string>> choose_folder(gtk::Dialogs& dialogs, const std::string& title,
                                                 std::optional<bool> catalog) {
    gtk::DialogSpec dialog_spec{title, {}};
    gtk::PickKind kind = gtk::PickKind::Folder;
    // A null or absent `catalog` counts as false and shows the folder picker with no filters.
    if (catalog.value_or(false)) {
        dialog_spec.filters.push_back(
            gtk::FileFilter{std::string(CATALOG_FILTER_NAME), {std::string(CATALOG_EXTENSION)}});
        kind = gtk::PickKind::File;
    }
    Result<std::optional<gtk::PickedLocation>> picked = dialogs.pick(kind, dialog_spec);
    if (!picked)
        return fail(std::move(picked.error()));
    // An empty pick means the user cancelled; the command answers nothing rather than an error.
    if (!*picked)
        return std::optional<std::string>();
    if ((*picked)->form == gtk::PickedLocation::Form::Path)
        return std::optional<std::string>(display_path((*picked)->text));
    Result<std::filesystem::path> path = file_url_to_path((*picked)->text);
    if (!path)
        return fail(std::move(path.error()));
    return std::optional<std::string>(display_path(*path));
}

std::function<Result<std::optional<std::string>>(framework::AppHandle, std::string, std::optional<bool>)>
launcher_choose_folder(std::shared_ptr<gtk::Dialogs> dialogs) {
    // The default dialogs run on the GTK main thread, tied to the main window.
    if (!dialogs)
        dialogs =
            std::make_shared<gtk::NativeDialogs>(gtk::main_thread_poster(), std::string(config::MAIN_WINDOW));
    // The lambda shares ownership of `dialogs`, so they live as long as the command body does; the
    // app handle is not used.
    return [dialogs](framework::AppHandle, std::string title, std::optional<bool> catalog) {
        return choose_folder(*dialogs, title, catalog);
    };
}

} // namespace ulvenard::main
