#include "core/temp.hpp"

#include "core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace ulvenard {

namespace {

// Fresh names tried before giving up; a clash at all is rare with 62^6 names per prefix.
constexpr int NAME_ATTEMPTS = 100;
// The letters or digits after the prefix of every name made here.
constexpr std::size_t RANDOM_PART = 6;
// How long a new folder waits for a clean-up that is listing its parent.
constexpr auto PARENT_PATIENCE = std::chrono::seconds(2);

std::string random_name(std::string_view prefix) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    std::string name(prefix);
    for (std::size_t i = 0; i < RANDOM_PART; ++i)
        name.push_back(ALPHABET[pick(engine)]);
    return name;
}

Result<void> as_result(const platform::OsResult<void>& result) {
    if (!result)
        return fail(result.error().text());
    return {};
}

} // namespace

std::string removal_error(const platform::OsError& error, const std::filesystem::path& path) {
    return error.text() + " at path \"" + display_path(path) + "\"";
}

Result<platform::UniqueFd> make_private_folder(const std::filesystem::path& folder) {
    if (auto made = platform::make_folder(folder, 0700); !made && made.error().code != EEXIST)
        return fail(made.error().text());
    // Judged and tightened through one descriptor, so that what is checked is what is changed.
    platform::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened)
        return fail(platform::os_fail_last().error().text());
    struct stat status;
    if (::fstat(opened.get(), &status) != 0)
        return fail(platform::os_fail_last().error().text());
    if (status.st_uid != ::geteuid())
        return fail(platform::os_error_text(EPERM));
    // The mode is set after the creation, as the umask may have taken from it; a folder an earlier
    // launcher made under a group-writable umask is closed the same way. A drive that cannot hold the
    // mode keeps its own, which is_private_folder judges.
    if ((status.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0 &&
        !platform::mode_change_refused(errno))
        return fail(platform::os_fail_last().error().text());
    return opened;
}

bool is_private_folder(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 022) == 0;
}

Result<void> write_file_durably(const std::filesystem::path& folder, std::string_view name,
                                std::string_view content) {
    if (auto made = platform::make_folder(folder); !made && made.error().code != EEXIST)
        return fail(made.error().text());
    platform::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened)
        return fail(platform::os_fail_last().error().text());
    return write_file_durably_in(opened.get(), folder, name, content);
}

Result<void> write_file_durably_in(int folder, const std::filesystem::path& path, std::string_view name,
                                   std::string_view content) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string temporary = random_name(DURABLE_TEMP_PREFIX);
        auto file =
            platform::File::open_in(folder, temporary, path / temporary, platform::OpenMode::CreateNew);
        if (!file) {
            if (file.error().code == EEXIST && file.error().message.empty())
                continue;
            return fail(file.error().text());
        }
        auto written = as_result(file->write(content));
        if (written)
            written = as_result(file->sync());
        if (written)
            written = as_result(file->close());
        if (written)
            written = as_result(platform::rename_in(folder, temporary, std::string(name), path / temporary));
        if (!written) {
            (void)::unlinkat(folder, temporary.c_str(), 0);
            return written;
        }
        // The name must outlast a crash as well as the content.
        return as_result(platform::sync_folder_in(folder, path));
    }
    return fail(platform::os_error_text(EEXIST));
}

TempFile::TempFile(platform::File file, std::filesystem::path path)
    : m_file(std::move(file)), m_path(std::move(path)), m_owned(true) {}

Result<TempFile> TempFile::create(const std::filesystem::path& folder, std::string_view prefix) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::filesystem::path path = folder / random_name(prefix);
        auto file = platform::File::open(path, platform::OpenMode::CreateNew, 0600);
        if (file)
            return TempFile(std::move(*file), std::move(path));
        if (file.error().code != EEXIST || !file.error().message.empty())
            return fail(file.error().text());
    }
    return fail(platform::os_error_text(EEXIST));
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_file(std::move(other.m_file)), m_path(std::move(other.m_path)),
      m_owned(std::exchange(other.m_owned, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_file = std::move(other.m_file);
        m_path = std::move(other.m_path);
        m_owned = std::exchange(other.m_owned, false);
    }
    return *this;
}

TempFile::~TempFile() {
    discard();
}

void TempFile::discard() noexcept {
    if (m_file.is_open())
        (void)m_file.close();
    if (m_owned)
        (void)platform::remove_file(m_path);
    m_owned = false;
}

Result<void> TempFile::write(std::string_view bytes) {
    return as_result(m_file.write(bytes));
}

Result<void> TempFile::sync() {
    return as_result(m_file.sync());
}

Result<void> TempFile::close() {
    return as_result(m_file.close());
}

Result<void> TempFile::persist(const std::filesystem::path& target) {
    auto renamed = platform::rename_path(m_path, target);
    if (!renamed)
        return fail(renamed.error().text());
    m_path = target;
    m_owned = false;
    return {};
}

Result<void> TempFile::remove() {
    if (m_file.is_open())
        (void)m_file.close();
    auto removed = platform::remove_file(m_path);
    if (!removed)
        return fail(removal_error(removed.error(), m_path));
    m_owned = false;
    return {};
}

std::filesystem::path TempFile::keep() {
    m_owned = false;
    return m_path;
}

TempFolder::TempFolder(std::filesystem::path path, platform::UniqueFd lock,
                       std::optional<std::filesystem::path> note)
    : m_path(std::move(path)), m_lock(std::move(lock)), m_note(std::move(note)), m_owned(true) {}

Result<TempFolder> TempFolder::create(const std::filesystem::path& folder, std::string_view prefix,
                                      const FolderNote* note) {
    // A clean-up holds the parent only while it lists it. A parent that cannot be locked (a file system
    // without flock, or another user's lock held on it for ever) leaves only the clean-up unable to tell
    // a new folder from a dead one in the moment before it is locked.
    auto parent = platform::lock_folder(folder, platform::FolderLock::Shared, PARENT_PATIENCE);
    std::optional<platform::UniqueFd> notes;
    if (note) {
        auto private_notes = make_private_folder(note->notes);
        if (!private_notes)
            return std::unexpected(std::move(private_notes.error()));
        notes = std::move(*private_notes);
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string name = random_name(prefix);
        std::filesystem::path path = folder / name;
        std::optional<std::filesystem::path> note_path;
        if (note) {
            // The note comes first, so that no folder of this kind ever stands without one. A name
            // that is taken already, as a folder or as a note, is never written over.
            struct stat taken;
            if (::lstat(path.c_str(), &taken) == 0 ||
                ::fstatat(notes->get(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (auto written = write_file_durably_in(notes->get(), note->notes, name, note->content(name));
                !written) {
                // A notes folder this made for nothing does not stay.
                if (parent)
                    parent->reset();
                remove_notes_folder_if_empty(note->notes);
                return std::unexpected(std::move(written.error()));
            }
            note_path = note->notes / name;
        }
        auto made = platform::make_folder(path, 0700);
        if (made) {
            auto own = platform::lock_folder(path, platform::FolderLock::Exclusive);
            return TempFolder(std::move(path), own ? std::move(*own) : platform::UniqueFd(),
                              std::move(note_path));
        }
        if (note_path)
            (void)platform::remove_file(*note_path);
        if (made.error().code != EEXIST) {
            if (note) {
                if (parent)
                    parent->reset();
                remove_notes_folder_if_empty(note->notes);
            }
            return fail(made.error().text());
        }
    }
    return fail(platform::os_error_text(EEXIST));
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_lock(std::move(other.m_lock)), m_note(std::move(other.m_note)),
      m_owned(std::exchange(other.m_owned, false)) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        discard();
        m_path = std::move(other.m_path);
        m_lock = std::move(other.m_lock);
        m_note = std::move(other.m_note);
        m_owned = std::exchange(other.m_owned, false);
    }
    return *this;
}

TempFolder::~TempFolder() {
    discard();
}

// The lock is let go only once the folder is gone, so no clean-up starts on it half removed. The note
// goes only after the folder: what stays of a folder that could not be removed keeps its note, so a
// later clean-up still knows it.
void TempFolder::discard() noexcept {
    if (m_owned) {
        auto removed = platform::remove_tree(m_path);
        if (removed || removed.error().is_not_found())
            drop_note();
    }
    m_owned = false;
    m_lock.reset();
}

Result<void> TempFolder::remove() {
    auto removed = platform::remove_tree(m_path);
    if (!removed)
        return fail(removal_error(removed.error(), m_path));
    drop_note();
    m_owned = false;
    m_lock.reset();
    return {};
}

std::filesystem::path TempFolder::keep() {
    drop_note();
    m_owned = false;
    m_lock.reset();
    return m_path;
}

std::filesystem::path TempFolder::abandon() {
    m_note.reset();
    m_owned = false;
    m_lock.reset();
    return m_path;
}

Result<void> TempFolder::rewrite_note(std::string_view content) {
    if (!m_note)
        return {};
    // Under the parent's shared lock, as at the creation: a clean-up that lists the notes under its
    // exclusive lock then never meets this note's temporary file half written.
    auto parent = platform::lock_folder(m_path.parent_path(), platform::FolderLock::Shared, PARENT_PATIENCE);
    auto notes = make_private_folder(m_note->parent_path());
    if (!notes)
        return std::unexpected(std::move(notes.error()));
    return write_file_durably_in(notes->get(), m_note->parent_path(), m_note->filename().string(), content);
}

// A note left behind when its folder is gone says nothing a clean-up acts on, so these removals need
// not be flushed; forgetting a note on purpose must be.
void TempFolder::drop_note() noexcept {
    if (m_note) {
        (void)platform::remove_file(*m_note);
        remove_notes_folder_if_empty(m_note->parent_path());
    }
    m_note.reset();
}

Result<void> TempFolder::forget_note() {
    if (!m_note)
        return {};
    auto removed = platform::remove_file(*m_note);
    if (!removed && !removed.error().is_not_found())
        return fail(removed.error().text());
    if (auto synced = platform::sync_folder(m_note->parent_path()); !synced)
        return fail(synced.error().text());
    remove_notes_folder_if_empty(m_note->parent_path());
    m_note.reset();
    return {};
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
    const auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return name.size() == prefix.size() + RANDOM_PART && name.starts_with(prefix) &&
           std::ranges::all_of(name.substr(prefix.size()), letter_or_digit);
}

std::vector<AbandonedFolder> take_abandoned_folders(const std::filesystem::path& parent,
                                                    std::string_view prefix,
                                                    std::chrono::milliseconds patience) {
    std::vector<AbandonedFolder> taken;
    auto listing = platform::lock_folder(parent, platform::FolderLock::Exclusive, patience);
    if (!listing)
        return taken;
    auto names = platform::list_folder(parent);
    if (!names)
        return taken;
    for (const std::string& name : *names) {
        if (!is_temp_name(name, prefix))
            continue;
        std::filesystem::path path = parent / name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        // A live owner holds its folder's lock until the folder is gone.
        auto owned = platform::lock_folder(path, platform::FolderLock::Exclusive);
        if (owned)
            taken.push_back({std::move(path), std::move(*owned)});
    }
    return taken;
}

void remove_notes_folder_if_empty(const std::filesystem::path& notes) {
    // Only while nobody makes a folder with a note beside it: those hold the parent shared from before
    // the notes folder is made until their note is in it. Anyone at work there means it is not the time.
    auto alone = platform::lock_folder(notes.parent_path(), platform::FolderLock::Exclusive);
    if (alone)
        (void)platform::remove_empty_folder(notes);
}

} // namespace ulvenard
