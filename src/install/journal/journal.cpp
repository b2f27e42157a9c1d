#include "install/journal/journal.hpp"

#include "core/hex.hpp"
#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/managed_folder.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>
#include <span>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// The first line of every note, so that a file of any other making is never read as one. Notes of the
// second form lay in the managed folder they served and so did not name it; notes of the first form named
// neither their folder nor their record. Both are still read, the first as legacy notes.
constexpr std::string_view NOTE_HEADER = "ulvenard-journal/v3";
constexpr std::string_view IN_PLACE_NOTE_HEADER = "ulvenard-journal/v2";
constexpr std::string_view LEGACY_NOTE_HEADER = "ulvenard-journal/v1";

// Paths are written as hexadecimal: a path may hold any byte but NUL and '/', line feeds included.
std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0xF]);
    }
    return text;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = core::hex_digit_value(text[i]);
        const int low = core::hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view step_name(JournalStep step) {
    switch (step) {
    case JournalStep::Work:
        return "work";
    case JournalStep::Aside:
        return "aside";
    case JournalStep::Placing:
        return "placing";
    }
    return "work";
}

// Splits off the next line (without its line feed); nothing when no line feed is left.
std::optional<std::string_view> next_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

// 128 random bits as hexadecimal: no other folder carries the same mark by chance.
std::string random_mark() {
    std::random_device source;
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = source();
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
    }
    return to_hex(bytes);
}

// How long a working folder's making waits for a clean-up that looks at the journal; never long, for a
// clean-up holds it alone only to remove an emptied folder.
constexpr auto JOURNAL_PATIENCE = std::chrono::seconds(2);

bool is_missing(const fs::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Locks kept until the process ends, for folders whose note could not be removed.
void hold_until_exit(platform::UniqueFd lock) {
    static std::mutex* const guard = new std::mutex;
    static std::vector<platform::UniqueFd>* const held = new std::vector<platform::UniqueFd>;
    std::lock_guard lock_held(*guard);
    held->push_back(std::move(lock));
}

} // namespace

std::filesystem::path keep_named_folder(TempFolder& folder) {
    if (!folder.forget_note())
        hold_until_exit(folder.take_lock());
    return folder.keep();
}

std::string journal_note_text(const JournalNote& note) {
    std::string text = std::string(NOTE_HEADER) + "\n" + note.name + "\n" + to_hex(note.record) + "\n" +
                       to_hex(plain_form(note.managed).native()) + "\n" + std::string(step_name(note.step)) +
                       "\n";
    if (note.step == JournalStep::Work)
        return text;
    text += to_hex(plain_form(note.build).native()) + "\n";
    if (note.step == JournalStep::Placing)
        text += std::to_string(note.device) + "\n" + std::to_string(note.inode) + "\n" + note.files + "\n" +
                note.mark + "\n";
    return text;
}

std::optional<JournalNote> parse_journal_note(std::string_view text) {
    auto header = next_line(text);
    if (!header ||
        (*header != NOTE_HEADER && *header != IN_PLACE_NOTE_HEADER && *header != LEGACY_NOTE_HEADER))
        return std::nullopt;
    JournalNote note;
    note.legacy = *header == LEGACY_NOTE_HEADER;
    if (!note.legacy) {
        auto name = next_line(text);
        auto record_line = next_line(text);
        if (!name || name->empty() || !record_line)
            return std::nullopt;
        auto record = from_hex(*record_line);
        if (!record || record->find('\0') != std::string::npos)
            return std::nullopt;
        note.name = *name;
        note.record = std::move(*record);
    }
    if (*header == NOTE_HEADER) {
        auto managed_line = next_line(text);
        if (!managed_line)
            return std::nullopt;
        auto managed = from_hex(*managed_line);
        if (!managed || managed->empty() || managed->find('\0') != std::string::npos ||
            !fs::path(*managed).is_absolute())
            return std::nullopt;
        note.managed = fs::path(std::move(*managed));
    }
    auto step = next_line(text);
    if (!step)
        return std::nullopt;
    if (*step == step_name(JournalStep::Work)) {
        note.step = JournalStep::Work;
    } else if (*step == step_name(JournalStep::Aside)) {
        note.step = JournalStep::Aside;
    } else if (*step == step_name(JournalStep::Placing)) {
        note.step = JournalStep::Placing;
    } else {
        return std::nullopt;
    }
    // A step that moves a build belongs to the record that lists it.
    if (!note.legacy && note.step != JournalStep::Work && note.record.empty())
        return std::nullopt;
    if (note.step != JournalStep::Work) {
        auto build_line = next_line(text);
        if (!build_line)
            return std::nullopt;
        auto build = from_hex(*build_line);
        if (!build || build->empty() || build->find('\0') != std::string::npos ||
            !fs::path(*build).is_absolute())
            return std::nullopt;
        // Notes of the first form held the build as the record spelled it.
        note.build = plain_form(*build);
    }
    if (note.step == JournalStep::Placing) {
        auto device = next_line(text);
        auto inode = next_line(text);
        auto files = next_line(text);
        if (!device || !inode || !files)
            return std::nullopt;
        auto device_value = parse_u64(*device);
        auto inode_value = parse_u64(*inode);
        if (!device_value || !inode_value || files->size() != 64)
            return std::nullopt;
        note.device = *device_value;
        note.inode = *inode_value;
        note.files = *files;
        if (!note.legacy) {
            auto mark = next_line(text);
            if (!mark || mark->empty())
                return std::nullopt;
            note.mark = *mark;
        }
    }
    if (!text.empty())
        return std::nullopt;
    return note;
}

std::optional<JournalNote> read_journal_note(int folder, const std::string& name, const fs::path& path) {
    auto file = platform::File::open_regular_in(folder, name, path);
    if (!file)
        return std::nullopt;
    // Only the user's own note steers anything: whoever else could put a file here (the superuser, or
    // another account while the folder stood open) does not decide what this user's launcher removes.
    auto status = file->status();
    if (!status || status->st_uid != ::geteuid())
        return std::nullopt;
    std::string text;
    std::array<std::byte, 4096> block;
    for (;;) {
        auto got = file->read(block);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        text.append(reinterpret_cast<const char*>(block.data()), *got);
        if (text.size() > JOURNAL_NOTE_LIMIT)
            return std::nullopt;
    }
    return parse_journal_note(text);
}

std::string files_digest(const std::vector<GameFile>& files) {
    std::string listing;
    for (const GameFile& file : files) {
        listing += to_hex(file.relative.native());
        listing += ' ';
        listing += std::to_string(file.bytes);
        listing += ' ';
        listing += file.sha256;
        listing += '\n';
    }
    return sha256_hex(listing);
}

fs::path journal_of(const fs::path& record_path, const fs::path& managed) {
    return record_path.parent_path() / RECORD_JOURNAL_NAME / sha256_hex(plain_form(managed).native());
}

fs::path earlier_journal_of(const fs::path& managed) {
    return managed / JOURNAL_FOLDER_NAME;
}

namespace {

// Makes `folder` private when it is missing and makes its name durable, so that nothing written into it
// is lost with it; one that stands is only checked. Gives it open.
Result<platform::UniqueFd> make_private_folder_durably(const fs::path& folder) {
    const bool missing = is_missing(folder);
    auto made = make_private_folder(folder);
    if (!made)
        return made;
    if (missing) {
        if (auto synced = platform::sync_folder(folder.parent_path()); !synced)
            return fail(synced.error().text());
    }
    return made;
}

} // namespace

Result<std::string> record_identity(const fs::path& record_path) {
    if (auto made = platform::make_folders(record_path.parent_path()); !made)
        return fail(made.error().text());
    auto identity = existing_record_identity(record_path);
    if (!identity)
        return fail(platform::os_error_text(ENOENT));
    return std::move(*identity);
}

std::optional<std::string> existing_record_identity(const fs::path& record_path) {
    std::error_code error;
    fs::path canonical = fs::canonical(record_path.parent_path(), error);
    if (error)
        return std::nullopt;
    return canonical.native();
}

bool names_record(std::string_view noted, const std::optional<std::string>& identity) {
    if (!identity)
        return false;
    if (noted == *identity)
        return true;
    // The folder the note named may have moved here, its old path left as a link to it.
    std::error_code error;
    fs::path now = fs::canonical(fs::path(noted), error);
    return !error && now.native() == *identity;
}

Result<TempFolder> create_working_folder(const fs::path& record_path, const fs::path& managed,
                                         std::string_view prefix, const JournalNote& note) {
    const fs::path journal = journal_of(record_path, managed);
    if (auto made = platform::make_folders(record_path.parent_path()); !made)
        return fail(made.error().text());
    auto root = make_private_folder_durably(journal.parent_path());
    if (!root)
        return std::unexpected(std::move(root.error()));
    // Held shared until the note is written: emptied journals are removed only under this held alone
    // (remove_notes_folder_if_empty), so none goes between its making and its first note.
    auto held = platform::lock_folder(journal.parent_path(), platform::FolderLock::Shared, JOURNAL_PATIENCE);
    if (auto made = make_private_folder_durably(journal); !made)
        return std::unexpected(std::move(made.error()));
    const FolderNote folder_note{journal, [&](std::string_view name) {
                                     JournalNote named = note;
                                     named.name = name;
                                     named.managed = managed;
                                     return journal_note_text(named);
                                 }};
    return TempFolder::create(managed, prefix, &folder_note);
}

Result<void> note_placing(TempFolder& staging, const fs::path& record_path, const fs::path& into,
                          const std::vector<GameFile>& files) {
    // The mark is a file of the build's top folder: a build with a file of that name is refused, never
    // written over.
    if (!is_missing(staging.path() / PLACING_MARK_NAME))
        return fail(std::string(PLACING_NAME_TAKEN));
    auto record = record_identity(record_path);
    if (!record)
        return fail(std::move(record.error()));
    JournalNote note;
    note.step = JournalStep::Placing;
    note.name = staging.path().filename().string();
    note.record = std::move(*record);
    note.managed = staging.path().parent_path();
    note.build = into;
    note.files = files_digest(files);
    note.mark = random_mark();
    // The mark is in the folder before the note says the folder may be found at `into`.
    if (auto marked = write_file_durably(staging.path(), PLACING_MARK_NAME, note.mark); !marked)
        return marked;
    struct stat status;
    if (::lstat(staging.path().c_str(), &status) != 0)
        return fail(platform::os_fail_last().error().text());
    note.device = static_cast<std::uint64_t>(status.st_dev);
    note.inode = static_cast<std::uint64_t>(status.st_ino);
    return staging.rewrite_note(journal_note_text(note));
}

bool has_placing_mark(const fs::path& build, std::string_view mark) {
    auto folder = platform::FolderWalk::open(build);
    if (!folder)
        return false;
    const std::string name(PLACING_MARK_NAME);
    auto file = platform::File::open_regular_in(folder->fd(), name, build / name);
    if (!file)
        return false;
    auto status = file->status();
    if (!status || status->st_uid != ::geteuid() || static_cast<std::size_t>(status->st_size) != mark.size())
        return false;
    std::string text(mark.size(), '\0');
    auto got = file->read(std::as_writable_bytes(std::span(text)));
    return got && *got == mark.size() && text == mark;
}

bool remove_placing_mark(const fs::path& build) {
    auto removed = platform::remove_file(build / PLACING_MARK_NAME);
    if (!removed && !removed.error().is_not_found())
        return false;
    return platform::sync_folder(build).has_value();
}

namespace {

void sync_after_rename(const fs::path& from, const fs::path& to) {
    (void)platform::sync_folder(to.parent_path());
    if (!paths_equal(from.parent_path(), to.parent_path()))
        (void)platform::sync_folder(from.parent_path());
}

} // namespace

platform::OsResult<void> move_build(const fs::path& from, const fs::path& to) {
    if (auto renamed = platform::rename_path(from, to); !renamed)
        return renamed;
    sync_after_rename(from, to);
    return {};
}

platform::OsResult<void> place_build(const fs::path& staging, const fs::path& target) {
    if (auto flushed = platform::sync_tree(staging); !flushed)
        return flushed;
    if (auto moved = move_build_into_place(staging, target); !moved)
        return moved;
    sync_after_rename(staging, target);
    return {};
}

void finish_placing(TempFolder& staging, const fs::path& build) {
    if (remove_placing_mark(build)) {
        staging.keep();
        return;
    }
    staging.abandon();
}

} // namespace ulvenard::install
