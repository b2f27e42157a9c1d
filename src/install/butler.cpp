/*
 * Runs the external butler tool to build installs by patching. butler_path expects it beside the
 * launcher executable. run_butler spawns it with piped stdio, ties its life to the launcher, and
 * turns a failed exit into text. butler_apply applies a patch into a new staging folder.
 * download_and_apply_package first downloads a patch and signature with progress reports, then
 * applies them onto an old build or an empty folder. try_local_patch diffs a hash-verified base
 * build against a new export. It keeps the result only when the patch is smaller than a full copy
 * and the patched output verifies.
 */
#include "install/butler.hpp"

#include "core/paths.hpp"
#include "core/temp.hpp"
#include "install/journal/journal.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace ulvenard::install {

namespace {

// Strips any verbatim prefix so butler receives a plain path argument.
std::string command_line_form(const std::filesystem::path& path) {
    return strip_verbatim_prefix(path).string();
}

// The "--ignore=" arguments of a local diff: one per zip archive directly in the export, file or folder,
// in listing order. Such archives are never part of an export's file list.
Result<std::vector<std::string>> ignore_arguments(const std::filesystem::path& export_folder) {
    // A listing failure aborts the local patch attempt rather than diffing without the ignores.
    auto names = platform::list_folder(export_folder);
    if (!names)
        return fail(names.error().text());
    std::vector<std::string> arguments;
    for (const std::string& name : *names) {
        if (is_export_zip(export_folder / name, export_folder))
            arguments.push_back("--ignore=" + lossy_utf8(name));
    }
    return arguments;
}

// stat follows symlinks, so this is the target's size; any stat failure gives nullopt.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

Result<std::filesystem::path> butler_path() {
    auto executable = platform::executable_path();
    if (!executable)
        return fail(executable.error().text());
    // Only builds the path; whether a file exists there is checked later by try_local_patch.
    return executable->parent_path() / BUTLER_FILE_NAME;
}

std::string butler_exit_text(const platform::ExitStatus& status) {
    // The code is read as unsigned; with the high bit set it prints in hex, so -1 gives "exit
    // code: 0xffffffff", while 1 gives "exit code: 1".
    if (status.code) {
        const auto code = static_cast<std::uint32_t>(*status.code);
        if (code & 0x80000000u) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", code);
            return std::string("exit code: ") + hex;
        }
        return "exit code: " + std::to_string(code);
    }
    // Without an exit code the signal is reported, or 0 if there is none. A known signal gets its
    // name, so 9 gives "signal: 9 (SIGKILL)".
    const int signal = status.signal.value_or(0);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal))
        text += std::string(" (SIG") + name + ")";
    return text;
}

Result<void> run_butler(const ButlerCommand& command) {
    platform::SpawnOptions options;
    options.program = command.program;
    options.arguments = command.arguments;
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    // butler must not keep writing into the managed folder after the launcher is gone.
    options.lifetime = platform::Lifetime::DiesWithLauncher;
    auto child = platform::Child::spawn(options);
    if (!child)
        return fail(child.error().text());

    platform::CommunicateOptions io;
    io.out_limit = 0;
    io.err_limit = 0;
    // Only the exit status is used afterwards; butler's output is not part of the reply.
    auto ended = child->communicate(io);
    if (!ended)
        return fail(ended.error().text());
    // Without a deadline communicate always waits for the end.
    const platform::ExitStatus status = ended->status.value_or(platform::ExitStatus{});
    if (status.success())
        return {};
    return fail(std::string(BUTLER_FAILED) + butler_exit_text(status));
}

std::vector<std::string> butler_apply_arguments(const std::filesystem::path& old_build,
                                                const std::filesystem::path& download_folder,
                                                const std::filesystem::path& output,
                                                const std::filesystem::path& patch,
                                                const std::filesystem::path& signature) {
    // The option pairs come first, then the patch and the old build as the last two positional
    // arguments. The staging dir for butler sits inside the download folder.
    return {"apply",
            "--staging-dir",
            command_line_form(download_folder / CHECKPOINTS_FOLDER_NAME),
            "--dir",
            command_line_form(output),
            "--signature",
            command_line_form(signature),
            command_line_form(patch),
            command_line_form(old_build)};
}

Result<StagingFolder>
butler_apply(const std::filesystem::path& butler, const std::filesystem::path& old_build,
             const std::filesystem::path& record_path, const std::filesystem::path& managed,
             const std::filesystem::path& download_folder, const std::filesystem::path& patch,
             const std::filesystem::path& signature) {
    // The staging folder exists before butler runs, so butler writes straight into it.
    auto staging = create_staging_folder(record_path, managed);
    if (!staging)
        return staging;
    ButlerCommand command{
        butler, butler_apply_arguments(old_build, download_folder, staging->path(), patch, signature)};
    // A failed run drops the staging folder with whatever butler left in it.
    if (auto ran = run_butler(command); !ran)
        return std::unexpected(std::move(ran.error()));
    return staging;
}

Result<StagingFolder> download_and_apply_package(const Downloader& downloader, const Package& package,
                                                 const std::filesystem::path& butler,
                                                 const std::optional<std::filesystem::path>& old_build,
                                                 const std::filesystem::path& record_path,
                                                 const std::filesystem::path& managed,
                                                 const ProgressSink& progress) {
    auto folder = create_working_folder(record_path, managed, DOWNLOAD_FOLDER_PREFIX);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    const std::filesystem::path patch = folder->path() / PATCH_FILE_NAME;
    const std::filesystem::path signature = folder->path() / SIGNATURE_FILE_NAME;

    // The label says "update" only when an existing build is being patched.
    const std::string_view label = old_build ? DOWNLOADING_UPDATE_LABEL : DOWNLOADING_FILES_LABEL;
    // The catalog caps both sizes far below the point where their sum could wrap.
    const std::uint64_t total = package.patch.bytes + package.signature.bytes;
    progress(DownloadProgress{label, 0, total});

    // Patch bytes count from zero. Signature bytes are offset by the patch size, so with a
    // 100-byte patch and 20-byte signature, 5 signature bytes report 105 of 120.
    const SizeCallback patch_size = [&](std::uint64_t bytes) {
        progress(DownloadProgress{label, bytes, total});
    };
    if (auto got = downloader.download_artifact(package.patch, patch, patch_size); !got)
        return std::unexpected(std::move(got.error()));
    const SizeCallback signature_size = [&](std::uint64_t bytes) {
        progress(DownloadProgress{label, package.patch.bytes + bytes, total});
    };
    if (auto got = downloader.download_artifact(package.signature, signature, signature_size); !got)
        return std::unexpected(std::move(got.error()));

    // Switches to the install phase with no known total.
    progress(DownloadProgress{INSTALLING_LABEL, 0, std::nullopt});

    // Without an old build the patch is applied onto a new empty folder made with mode 0700, so
    // butler builds every file from the patch.
    std::filesystem::path old_folder;
    if (old_build) {
        old_folder = *old_build;
    } else {
        old_folder = folder->path() / EMPTY_FOLDER_NAME;
        if (auto made = platform::make_folder(old_folder, 0700); !made)
            return fail(made.error().text());
    }
    return butler_apply(butler, old_folder, record_path, managed, folder->path(), patch, signature);
}

std::optional<LocalPatch> try_local_patch(const std::optional<std::filesystem::path>& butler,
                                          Installed& entry, const std::filesystem::path& record_path,
                                          const std::filesystem::path& managed, std::uint64_t full_bytes,
                                          const Installed& base) {
    // Every failure below returns nullopt, meaning no patch was made, rather than an error.
    if (!butler || !is_plain_file(*butler))
        return std::nullopt;
    // The base is hash-checked first so the diff starts from exactly the files the record
    // describes.
    if (!verify_installation(base, WithHashes::Yes))
        return std::nullopt;
    auto folder = create_working_folder(record_path, managed, DOWNLOAD_FOLDER_PREFIX);
    if (!folder)
        return std::nullopt;
    const std::filesystem::path patch = folder->path() / PATCH_FILE_NAME;
    const std::filesystem::path signature = folder->path() / SIGNATURE_FILE_NAME;

    // Zip archives directly in the source export are excluded from the diff.
    auto ignored = ignore_arguments(entry.source);
    if (!ignored)
        return std::nullopt;
    ButlerCommand diff{*butler, {"diff"}};
    diff.arguments.insert(diff.arguments.end(), ignored->begin(), ignored->end());
    diff.arguments.push_back(command_line_form(base.build));
    diff.arguments.push_back(command_line_form(entry.source));
    diff.arguments.push_back(command_line_form(patch));
    if (!run_butler(diff))
        return std::nullopt;

    auto patch_bytes = size_of(patch);
    auto signature_bytes = size_of(signature);
    if (!patch_bytes || !signature_bytes)
        return std::nullopt;
    // Rejects a sum that would wrap; for example, a patch size of max-10 with an 11-byte signature
    // is refused.
    if (*signature_bytes > std::numeric_limits<std::uint64_t>::max() - *patch_bytes)
        return std::nullopt;
    const std::uint64_t patch_total = *patch_bytes + *signature_bytes;
    // The patch must be strictly smaller than a full copy; an equal size also falls back.
    if (patch_total >= full_bytes)
        return std::nullopt;

    auto staging = butler_apply(*butler, base.build, record_path, managed, folder->path(), patch, signature);
    if (!staging)
        return std::nullopt;
    // Points the entry at the staging folder so verification checks the patched output, not the
    // source export.
    entry.build = staging->path();
    if (!verify_installation(entry, WithHashes::Yes))
        return std::nullopt;
    return LocalPatch{std::move(*staging), InstallOutcome{InstallMethod::Patch, patch_total, full_bytes}};
}

bool is_export_zip(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // A path ending in a separator has no filename and is never a zip.
    if (!path.has_filename())
        return false;
    const std::string extension = path.extension().string();
    // Accepts any letter case of ".zip", such as ".ZIP" or ".Zip", but rejects ".zipx" or ".zi" by
    // length.
    if (extension.size() != 4 || extension[0] != '.')
        return false;
    static constexpr std::string_view ZIP = "zip";
    for (std::size_t i = 0; i < ZIP.size(); ++i) {
        char c = extension[i + 1];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ZIP[i])
            return false;
    }
    // The parent must equal the folder, so only zips directly inside it count, not those in
    // subfolders.
    return paths_equal(path.parent_path(), folder);
}

} // namespace ulvenard::install
