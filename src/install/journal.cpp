/*
 * Writes, reads and checks the line-based notes that mark a managed folder's working folders. A
 * note holds a header and a step name. Aside and Placing notes add a hex build path, and Placing
 * notes also add device, inode and a file-list digest. parse_journal_note reads back the layout
 * journal_note_text writes, fed by a bounded read in read_journal_note. create_working_folder
 * gives the first note to TempFolder::create, and note_placing rewrites it before a rename.
 */
#include "install/journal.hpp"

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <mutex>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// The first line of every note, so that a file of any other making is never read as one.
constexpr std::string_view NOTE_HEADER = "ulvenard-journal/v1";

// Paths are written as hexadecimal: a path may hold any byte but NUL and '/', line feeds included.
std::string to_hex(std::string_view bytes) {
    // Each byte becomes two digits, high half first: '/' (0x2f) becomes "2f".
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

// Inverse of to_hex: an odd length, or any pair with a digit that hex_digit_value rejects, fails
// the whole text; "2f" gives 2*16+15 = 47.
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

// Only a whole decimal number fits: from_chars takes no spaces here, the end check refuses "12x",
// and an overflow gives an error.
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
    // A last line lacking its line feed is not returned, so a note cut short fails to parse.
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

// Locks kept until the process ends, for folders whose note could not be removed.
void hold_until_exit(platform::UniqueFd lock) {
    // Both are allocated and never freed, so no destructor closes the held descriptors at exit;
    // the mutex lets any thread add one.
    static std::mutex* const guard = new std::mutex;
    static std::vector<platform::UniqueFd>* const held = new std::vector<platform::UniqueFd>;
    std::lock_guard lock_held(*guard);
    held->push_back(std::move(lock));
}

} // namespace

std::filesystem::path keep_named_folder(TempFolder& folder) {
    // When forget_note fails, the note is still on disk, so the lock is held until exit in its
    // place.
    if (!folder.forget_note())
        hold_until_exit(folder.take_lock());
    return folder.keep();
}

std::string journal_note_text(const JournalNote& note) {
    // A Work note is the header line then "work". Every line written ends in a line feed, which
    // next_line needs to read it back.
    std::string text = std::string(NOTE_HEADER) + "\n" + std::string(step_name(note.step)) + "\n";
    if (note.step == JournalStep::Work)
        return text;
    text += to_hex(note.build.native()) + "\n";
    if (note.step == JournalStep::Placing)
        text += std::to_string(note.device) + "\n" + std::to_string(note.inode) + "\n" + note.files + "\n";
    return text;
}

std::optional<JournalNote> parse_journal_note(std::string_view text) {
    auto header = next_line(text);
    auto step = next_line(text);
    if (!header || *header != NOTE_HEADER || !step)
        return std::nullopt;
    JournalNote note;
    if (*step == step_name(JournalStep::Work)) {
        note.step = JournalStep::Work;
    } else if (*step == step_name(JournalStep::Aside)) {
        note.step = JournalStep::Aside;
    } else if (*step == step_name(JournalStep::Placing)) {
        note.step = JournalStep::Placing;
    } else {
        return std::nullopt;
    }
    if (note.step != JournalStep::Work) {
        auto build_line = next_line(text);
        if (!build_line)
            return std::nullopt;
        auto build = from_hex(*build_line);
        // The build must decode to a non-empty absolute path holding no NUL; anything else makes
        // the note unreadable.
        if (!build || build->empty() || build->find('\0') != std::string::npos ||
            !fs::path(*build).is_absolute())
            return std::nullopt;
        note.build = *build;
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
    }
    // Leftover text, such as a build line after "work", refuses the whole note.
    if (!text.empty())
        return std::nullopt;
    return note;
}

std::optional<JournalNote> read_journal_note(const fs::path& path) {
    auto file = platform::File::open_regular(path);
    if (!file)
        return std::nullopt;
    std::string text;
    std::array<std::byte, 4096> block;
    for (;;) {
        // Reads 4096-byte blocks until end of file. A read error gives nothing, and text past
        // JOURNAL_NOTE_LIMIT stops the read at once.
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
        // Each file is one line: hex path, size and sha256, separated by spaces. Hex keeps spaces
        // and line feeds in names from blurring the lines, and a change of order changes the
        // digest.
        listing += to_hex(file.relative.native());
        listing += ' ';
        listing += std::to_string(file.bytes);
        listing += ' ';
        listing += file.sha256;
        listing += '\n';
    }
    return sha256_hex(listing);
}

fs::path journal_folder_of(const fs::path& managed) {
    return managed / JOURNAL_FOLDER_NAME;
}

Result<TempFolder> create_working_folder(const fs::path& managed, std::string_view prefix,
                                         const JournalNote& note) {
    // TempFolder::create gets the journal folder and this note's text, to write before the folder
    // is used.
    const FolderNote folder_note{journal_folder_of(managed), journal_note_text(note)};
    return TempFolder::create(managed, prefix, &folder_note);
}

Result<void> note_placing(TempFolder& staging, const fs::path& into, const std::vector<GameFile>& files) {
    struct stat status;
    // lstat does not follow a link, so the device and inode are those of the staging folder
    // itself, which a rename keeps.
    if (::lstat(staging.path().c_str(), &status) != 0)
        return fail(platform::os_fail_last().error().text());
    JournalNote note;
    note.step = JournalStep::Placing;
    note.build = into;
    note.device = static_cast<std::uint64_t>(status.st_dev);
    note.inode = static_cast<std::uint64_t>(status.st_ino);
    note.files = files_digest(files);
    return staging.rewrite_note(journal_note_text(note));
}

} // namespace ulvenard::install
