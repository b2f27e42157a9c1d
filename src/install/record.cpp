#include "install/record.hpp"

#include "core/json_reader.hpp"
#include "core/paths.hpp"
#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace ulvenard::install {

namespace {

using core::JsonKind;
using core::JsonMembers;
using core::JsonReader;
using core::KeptMember;
using core::Repeats;

constexpr std::string_view LIBRARY_RECORD = "Library";
constexpr std::string_view INSTALLED_RECORD = "Installed";
constexpr std::string_view GAME_FILE_RECORD = "GameFile";
constexpr std::size_t INSTALLED_FIELDS = 9;
constexpr std::size_t GAME_FILE_FIELDS = 3;

// The members of `Installed`, in the order of its positional form and of the written form. The flattened
// `current` is gathered from the top-level members with exactly these keys.
constexpr std::array<std::string_view, INSTALLED_FIELDS> INSTALLED_KEYS = {
    "source", "parent", "build", "version", "archive", "download_id", "rolling", "executable", "files"};

template <typename T> std::unexpected<std::string> pass(const Result<T>& failed) {
    return std::unexpected(failed.error());
}

// ---- reading ----

// The whole file, read straight into a string of its size: a record of many builds is megabytes, read
// on the UI thread, and growing the text block by block would copy it several times over.
platform::OsResult<std::string> read_record_text(const std::filesystem::path& path) {
    auto file = platform::File::open_regular(path);
    if (!file)
        return std::unexpected(file.error());
    auto status = file->status();
    // One byte more than the size, so that the read which finds the end needs no room of its own.
    std::string text(status ? static_cast<std::size_t>(status->st_size) + 1 : 65536, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size())
            text.resize(text.size() * 2);
        auto got = file->read(std::as_writable_bytes(std::span(text).subspan(filled)));
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0) {
            text.resize(filled);
            return text;
        }
        filled += *got;
    }
}

Result<std::filesystem::path> read_path(JsonReader& reader) {
    auto text = reader.read_string();
    if (!text)
        return pass(text);
    return std::filesystem::path(std::move(text->text));
}

Result<std::string> read_text(JsonReader& reader) {
    auto text = reader.read_string();
    if (!text)
        return pass(text);
    return std::move(text->text);
}

template <typename T, typename Read> Result<std::optional<T>> read_optional(JsonReader& reader, Read read) {
    auto null = reader.skip_null();
    if (!null)
        return pass(null);
    if (*null)
        return std::optional<T>();
    auto value = read(reader);
    if (!value)
        return pass(value);
    return std::optional<T>(std::move(*value));
}

Result<std::optional<core::Version>> read_optional_version(JsonReader& reader) {
    return read_optional<core::Version>(reader, [](JsonReader& r) { return r.read_version(); });
}

Result<std::optional<std::filesystem::path>> read_optional_path(JsonReader& reader) {
    return read_optional<std::filesystem::path>(reader, read_path);
}

Result<std::optional<std::string>> read_optional_text(JsonReader& reader) {
    return read_optional<std::string>(reader, read_text);
}

// One field of a GameFile by its index in the positional order.
Result<void> read_game_file_field(JsonReader& reader, std::size_t index, GameFile& file) {
    switch (index) {
    case 0: {
        auto relative = read_path(reader);
        if (!relative)
            return pass(relative);
        file.relative = std::move(*relative);
        return {};
    }
    case 1: {
        auto bytes = reader.read_u64();
        if (!bytes)
            return pass(bytes);
        file.bytes = *bytes;
        return {};
    }
    default: {
        auto sha256 = read_text(reader);
        if (!sha256)
            return pass(sha256);
        file.sha256 = std::move(*sha256);
        return {};
    }
    }
}

Result<GameFile> read_game_file(JsonReader& reader) {
    auto kind = reader.peek();
    if (!kind)
        return pass(kind);
    GameFile file;
    if (*kind == JsonKind::Array) {
        if (auto open = reader.begin_array(GAME_FILE_RECORD); !open)
            return pass(open);
        for (std::size_t index = 0;; ++index) {
            auto more = reader.next_element();
            if (!more)
                return pass(more);
            if (!*more) {
                if (index < GAME_FILE_FIELDS)
                    return fail(reader.wrong_length(index, GAME_FILE_RECORD, GAME_FILE_FIELDS));
                return file;
            }
            if (index == GAME_FILE_FIELDS)
                return fail(reader.too_many_elements(GAME_FILE_RECORD, GAME_FILE_FIELDS));
            if (auto read = read_game_file_field(reader, index, file); !read)
                return pass(read);
        }
    }
    // Read in place rather than through JsonMembers: an install record holds tens of thousands of these,
    // and the repeats of the three known keys are told by `seen` alone. Other keys, which only a newer
    // launcher writes, are remembered as they come.
    if (auto open = reader.begin_object(GAME_FILE_RECORD); !open)
        return pass(open);
    constexpr std::array<std::string_view, GAME_FILE_FIELDS> keys = {"relative", "bytes", "sha256"};
    std::array<bool, GAME_FILE_FIELDS> seen{};
    std::vector<std::string> other_keys;
    for (;;) {
        auto member = reader.next_member();
        if (!member)
            return pass(member);
        if (!*member)
            break;
        const std::string& key = (*member)->key;
        auto known = std::ranges::find(keys, key);
        if (known == keys.end()) {
            if (std::ranges::find(other_keys, key) != other_keys.end())
                return fail(reader.repeated_key(**member));
            other_keys.push_back(key);
            if (auto skipped = reader.skip_value(); !skipped)
                return pass(skipped);
            continue;
        }
        auto index = static_cast<std::size_t>(known - keys.begin());
        if (seen[index])
            return fail(reader.repeated_key(**member));
        if (auto read = read_game_file_field(reader, index, file); !read)
            return pass(read);
        seen[index] = true;
    }
    for (std::size_t index = 0; index < GAME_FILE_FIELDS; ++index) {
        if (!seen[index])
            return fail(reader.missing_key(keys[index]));
    }
    return file;
}

// An array whose every element is read by `read_one`, in order.
template <typename T, typename ReadOne>
Result<std::vector<T>> read_list(JsonReader& reader, ReadOne read_one) {
    if (auto open = reader.begin_array(); !open)
        return pass(open);
    std::vector<T> items;
    for (;;) {
        auto more = reader.next_element();
        if (!more)
            return pass(more);
        if (!*more)
            return items;
        Result<T> item = read_one(reader);
        if (!item)
            return pass(item);
        items.push_back(std::move(*item));
    }
}

Result<std::vector<GameFile>> read_game_files(JsonReader& reader) {
    return read_list<GameFile>(reader, read_game_file);
}

// One field of an Installed by its index in INSTALLED_KEYS.
Result<void> read_installed_field(JsonReader& reader, std::size_t index, Installed& entry) {
    auto store = [](auto read, auto& field) -> Result<void> {
        if (!read)
            return pass(read);
        field = std::move(*read);
        return {};
    };
    switch (index) {
    case 0:
        return store(read_path(reader), entry.source);
    case 1:
        return store(read_path(reader), entry.parent);
    case 2:
        return store(read_path(reader), entry.build);
    case 3:
        return store(read_optional_version(reader), entry.version);
    case 4:
        return store(read_optional_path(reader), entry.archive);
    case 5:
        return store(read_optional_text(reader), entry.download_id);
    case 6:
        return store(reader.read_bool(), entry.rolling);
    case 7:
        return store(read_text(reader), entry.executable);
    default:
        return store(read_game_files(reader), entry.files);
    }
}

// The fields a reader must find; the first one missing in this order is the one reported.
constexpr std::array<std::size_t, 4> REQUIRED_INSTALLED_FIELDS = {0, 1, 2, 8};

std::optional<std::size_t> installed_field_index(std::string_view key) {
    auto known = std::ranges::find(INSTALLED_KEYS, key);
    if (known == INSTALLED_KEYS.end())
        return std::nullopt;
    return static_cast<std::size_t>(known - INSTALLED_KEYS.begin());
}

// An Installed object, read in place or from members kept aside at the top level.
Result<Installed> read_installed_members(JsonMembers& members) {
    Installed entry;
    std::array<bool, INSTALLED_FIELDS> seen{};
    for (;;) {
        auto member = members.next();
        if (!member)
            return pass(member);
        if (!*member)
            break;
        auto index = installed_field_index((*member)->key);
        if (!index) {
            // Whatever a newer launcher may have added is passed over at any depth.
            if (auto skipped = members.value().skip_value(); !skipped)
                return pass(skipped);
            continue;
        }
        if (auto read = read_installed_field(members.value(), *index, entry); !read)
            return pass(read);
        seen[*index] = true;
    }
    for (std::size_t index : REQUIRED_INSTALLED_FIELDS) {
        if (!seen[index])
            return fail(members.missing_key(INSTALLED_KEYS[index]));
    }
    return entry;
}

// The positional form: the nine values in field order. Since `files` is required and last, only an array
// of exactly nine values can succeed.
Result<Installed> read_installed_positional(JsonReader& reader) {
    if (auto open = reader.begin_array(INSTALLED_RECORD); !open)
        return pass(open);
    Installed entry;
    for (std::size_t index = 0;; ++index) {
        auto more = reader.next_element();
        if (!more)
            return pass(more);
        if (!*more) {
            if (index < INSTALLED_FIELDS)
                return fail(reader.wrong_length(index, INSTALLED_RECORD, INSTALLED_FIELDS));
            return entry;
        }
        if (index == INSTALLED_FIELDS)
            return fail(reader.too_many_elements(INSTALLED_RECORD, INSTALLED_FIELDS));
        if (auto read = read_installed_field(reader, index, entry); !read)
            return pass(read);
    }
}

Result<Installed> read_installed(JsonReader& reader) {
    auto kind = reader.peek();
    if (!kind)
        return pass(kind);
    if (*kind == JsonKind::Array)
        return read_installed_positional(reader);
    auto members = JsonMembers::open(reader, INSTALLED_RECORD);
    if (!members)
        return pass(members);
    return read_installed_members(*members);
}

Result<std::vector<Installed>> read_versions(JsonReader& reader) {
    return read_list<Installed>(reader, read_installed);
}

// The reading rules without the sentence in front: the reader's own message on failure.
Result<Library> read_library_text(std::string_view text) {
    JsonReader reader(text);
    // Repeats are allowed among the members put aside (a second "source" only drops `current`); the
    // three members of Library itself are checked here.
    auto members = JsonMembers::open(reader, LIBRARY_RECORD, Repeats::Allow);
    if (!members)
        return pass(members);
    Library library;
    bool seen_versions = false;
    bool seen_preferred_parent = false;
    bool seen_play_target = false;
    std::vector<KeptMember> aside;
    auto once = [&](bool& seen, const core::JsonMember& member) -> Result<void> {
        if (seen)
            return fail(members->repeated_key(member));
        seen = true;
        return {};
    };
    for (;;) {
        auto member = members->next();
        if (!member)
            return pass(member);
        if (!*member)
            break;
        const std::string& key = (*member)->key;
        JsonReader& value = members->value();
        if (key == "versions") {
            if (auto first = once(seen_versions, **member); !first)
                return pass(first);
            auto versions = read_versions(value);
            if (!versions)
                return pass(versions);
            library.versions = std::move(*versions);
        } else if (key == "preferred_parent") {
            if (auto first = once(seen_preferred_parent, **member); !first)
                return pass(first);
            auto path = read_optional_path(value);
            if (!path)
                return pass(path);
            library.preferred_parent = std::move(*path);
        } else if (key == "play_target") {
            if (auto first = once(seen_play_target, **member); !first)
                return pass(first);
            auto path = read_optional_path(value);
            if (!path)
                return pass(path);
            library.play_target = std::move(*path);
        } else {
            auto kept = value.keep_value();
            if (!kept)
                return pass(kept);
            if (installed_field_index(key))
                aside.push_back(KeptMember{std::move(**member), *kept});
        }
    }
    std::size_t close = reader.last_offset();
    if (auto end = reader.finish(); !end)
        return pass(end);

    // The flattened current installation is optional as a whole: any fault in its members only means
    // there is none.
    if (!aside.empty()) {
        auto current_members = JsonMembers::over(reader, std::move(aside), close);
        if (auto current = read_installed_members(current_members))
            library.current = std::move(*current);
    }

    // Older records held the current installation only at the top level; it joins `versions`, and the
    // next save writes it there.
    if (library.current) {
        bool listed = std::ranges::any_of(library.versions, [&](const Installed& entry) {
            return paths_equal(entry.build, library.current->build);
        });
        if (!listed)
            library.versions.push_back(*library.current);
    }
    return library;
}

// ---- writing ----

void put_string(std::string& out, std::string_view text) {
    constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += HEX[byte >> 4];
                out += HEX[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

Result<void> put_text(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text))
        return fail(std::string(TEXT_NOT_UTF8));
    put_string(out, text);
    return {};
}

Result<void> put_path(std::string& out, const std::filesystem::path& path) {
    if (!is_valid_utf8(path.native()))
        return fail(std::string(PATH_NOT_UTF8));
    put_string(out, path.native());
    return {};
}

void put_key(std::string& out, std::string_view key) {
    put_string(out, key);
    out += ':';
}

Result<void> put_game_file(std::string& out, const GameFile& file) {
    out += '{';
    put_key(out, "relative");
    if (auto put = put_path(out, file.relative); !put)
        return put;
    out += ',';
    put_key(out, "bytes");
    out += std::to_string(file.bytes);
    out += ',';
    put_key(out, "sha256");
    if (auto put = put_text(out, file.sha256); !put)
        return put;
    out += '}';
    return {};
}

// The members of an Installed without the braces, so that `current` can stand flattened at the top.
Result<void> put_installed_members(std::string& out, const Installed& entry) {
    put_key(out, "source");
    if (auto put = put_path(out, entry.source); !put)
        return put;
    out += ',';
    put_key(out, "parent");
    if (auto put = put_path(out, entry.parent); !put)
        return put;
    out += ',';
    put_key(out, "build");
    if (auto put = put_path(out, entry.build); !put)
        return put;
    out += ',';
    put_key(out, "version");
    if (entry.version)
        put_string(out, entry.version->text());
    else
        out += "null";
    out += ',';
    put_key(out, "archive");
    if (entry.archive) {
        if (auto put = put_path(out, *entry.archive); !put)
            return put;
    } else {
        out += "null";
    }
    if (entry.download_id) {
        out += ',';
        put_key(out, "download_id");
        if (auto put = put_text(out, *entry.download_id); !put)
            return put;
    }
    out += ',';
    put_key(out, "rolling");
    out += entry.rolling ? "true" : "false";
    out += ',';
    put_key(out, "executable");
    if (auto put = put_text(out, entry.executable); !put)
        return put;
    out += ',';
    put_key(out, "files");
    out += '[';
    for (std::size_t i = 0; i < entry.files.size(); ++i) {
        if (i > 0)
            out += ',';
        if (auto put = put_game_file(out, entry.files[i]); !put)
            return put;
    }
    out += ']';
    return {};
}

} // namespace

Result<std::filesystem::path> install_record_path(std::string_view identifier) {
    auto data = platform::data_home();
    if (!data)
        return fail("unknown path");
    return *data / identifier / INSTALL_RECORD_FILE;
}

Result<std::filesystem::path> install_record_path(const framework::AppHandle& app) {
    return install_record_path(app.identifier());
}

Result<Library> parse_library(std::string_view text) {
    auto library = read_library_text(text);
    if (!library)
        return fail(std::string(RECORD_READ_FAILED) + library.error());
    return library;
}

Result<Library> read_library(const std::filesystem::path& path) {
    // Only a missing file or folder means "nothing installed yet". Any other failure stops the caller:
    // taking it for an empty record would let the next save drop every installation.
    auto text = read_record_text(path);
    if (!text) {
        if (text.error().is_not_found())
            return Library{};
        return fail(std::string(RECORD_OPEN_FAILED) + text.error().text());
    }
    return parse_library(*text);
}

Result<std::string> write_library(const Library& library) {
    std::string out = "{";
    if (library.current) {
        if (auto put = put_installed_members(out, *library.current); !put)
            return pass(put);
        out += ',';
    }
    put_key(out, "versions");
    out += '[';
    for (std::size_t i = 0; i < library.versions.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '{';
        if (auto put = put_installed_members(out, library.versions[i]); !put)
            return pass(put);
        out += '}';
    }
    out += ']';
    if (library.preferred_parent) {
        out += ',';
        put_key(out, "preferred_parent");
        if (auto put = put_path(out, *library.preferred_parent); !put)
            return pass(put);
    }
    out += ',';
    put_key(out, "play_target");
    if (library.play_target) {
        if (auto put = put_path(out, *library.play_target); !put)
            return pass(put);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

Result<void> save_library(const std::filesystem::path& path, const Library& library) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    if (auto made = platform::make_folders(folder); !made)
        return fail(made.error().text());
    // The temporary file sits in the record's own folder, so the rename below stays on one file system
    // and replaces the record atomically. Every failure from here on drops it, which removes it.
    auto temp = TempFile::create(folder, ".tmp");
    if (!temp)
        return pass(temp);
    auto bytes = write_library(library);
    if (!bytes)
        return pass(bytes);
    if (auto written = temp->write(*bytes); !written)
        return written;
    // On the disk before the rename, so a crash never leaves a record that names data not yet written.
    if (auto synced = temp->sync(); !synced)
        return synced;
    if (auto renamed = temp->persist(path); !renamed)
        return renamed;
    // The rename lives in the folder: until the folder reaches the disk, a power cut can bring back the
    // old record beside builds that were deleted because the new one no longer named them. A failure here
    // is not reported: every reader already sees the new record, and a failed save would have the caller
    // undo the very changes that record describes.
    (void)platform::sync_folder(folder);
    return {};
}

std::optional<core::Version> installation_version(const Installed& entry) {
    if (entry.version)
        return entry.version;
    auto components = path_components(entry.source);
    if (components.empty())
        return std::nullopt;
    const std::string& name = components.back();
    if (name == "/" || name == "." || name == ".." || !is_valid_utf8(name))
        return std::nullopt;
    auto version = core::Version::parse(name);
    if (!version)
        return std::nullopt;
    return *version;
}

bool is_official_source(const std::filesystem::path& source) {
    return paths_equal(source, std::filesystem::path(OFFICIAL_SOURCE));
}

} // namespace ulvenard::install
