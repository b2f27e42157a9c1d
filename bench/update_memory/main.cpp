// The self-update's peak resident memory while it downloads a large installer (256 MiB unless a size in
// MiB is given) from a loopback HTTPS server and checks its signature. The update runs in a child process
// of this program, which reports its peak resident size before the update and once the download has
// ended; the rise must stay under 32 MiB, a few buffers rather than the installer. Exit code 0: met; 1:
// missed; 2: a step failed.
//
//   bench_update_memory [MiB]

#include "../goals.hpp"
#include "core/temp.hpp"
#include "framework/testing.hpp"
#include "install/game.hpp"
#include "platform/process.hpp"
#include "support/tls_server.hpp"
#include "update/self_update.hpp"
#include "update/testing_keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;

// The limit is in KiB because /proc reports the peak in kB: 32 × 1024 = 32,768 KiB, compared with
// the rise between the "before" report and the later ones.
constexpr std::uint64_t RISE_LIMIT_KIB = 32 * 1024;
// Both paths keep their leading slash for the server's routes; `+ 1` on them skips that slash
// where the path is put after the origin or named relatively in the manifest.
constexpr const char* MANIFEST_PATH = "/launcher-update.json";
constexpr const char* INSTALLER_PATH = "/installer";

// The process's peak resident size so far, from /proc; 0 when it cannot be read.
std::uint64_t peak_resident_kib() {
    // VmHWM is the process's high-water mark of resident memory, so a later read is never below an
    // earlier one.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

void print_line(const std::string& line) {
    // Each report is flushed at once, so it is in the pipe in the order printed before the next
    // step of the update runs.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int report_failure(const std::string& what) {
    std::fprintf(stderr, "bench_update_memory: %s\n", what.c_str());
    return bench::GAVE_UP;
}

// The child: one update against the endpoint, the peak before it and after the download.
int run_update(const std::string& endpoint, const std::string& pubkey, const std::string& ca_file,
               const std::string& installer_parent) {
    framework::UiThread ui;
    framework::AppHandle app =
        framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster(),
                                     [](std::string_view, const framework::Json&) {});
    // The update takes the Game and the window-state save from the app it is given, so both are
    // managed before it runs.
    app.manage(std::make_shared<install::Game>());
    // The save runs once the whole installer is on disk, before its signature is checked.
    app.manage(std::make_shared<update::WindowStateSave>(
        update::WindowStateSave{[] { print_line("downloaded " + std::to_string(peak_resident_kib())); }}));

    update::SelfUpdateSettings settings;
    // With requireSignedVersion set, the download must carry a signature matching `pubkey` before
    // the update goes on to start the installer.
    settings.facility_settings = framework::Json::object();
    settings.facility_settings["updater"] = framework::Json{{"endpoints", framework::Json::array({endpoint})},
                                                            {"pubkey", pubkey},
                                                            {"requireSignedVersion", true}};
    settings.options.ca_file = ca_file;
    settings.options.installer_parent = installer_parent;
    print_line("before " + std::to_string(peak_resident_kib()));
    Result<void> done = update::install_launcher_update(app, settings);
    // "checked" is read after the whole update returns, so it covers the signature check as well
    // as the download.
    print_line("checked " + std::to_string(peak_resident_kib()));
    // The installer is no program, so a verified download ends in the failed start.
    print_line("returned " + (done ? std::string("success") : done.error()));
    return 0;
}

// Finds the first "word " in the child's output and parses the number after it; 0 when the word is
// absent. For out "before 40000\ndownloaded 52340", value_after(out, "downloaded") is 52340.
std::uint64_t value_after(const std::string& out, const std::string& word) {
    std::size_t at = out.find(word + " ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + word.size() + 1, nullptr, 10);
}

} // namespace

int main(int argc, char** argv) {
    // The parent starts this same program with exactly these five arguments, so six in argv marks
    // the child.
    if (argc == 6 && std::string(argv[1]) == "--update")
        return run_update(argv[2], argv[3], argv[4], argv[5]);
    // A size that is not a number parses as 0 and is turned away by the check below.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0 || mib > 512)
        return report_failure("the size must be 1 to 512 MiB");

    auto folder = TempFolder::create(fs::temp_directory_path(), "bench-update-memory-");
    if (!folder)
        return report_failure(folder.error());
    fs::create_directories(folder->path() / "installers");
    const auto certificate = testing::make_test_certificate(folder->path());

    // mib << 20 is the size in bytes: 256 MiB gives 268,435,456 bytes.
    auto installer = std::make_shared<std::string>(mib << 20, '\0');
    // A xorshift sequence fills the installer with bytes that change throughout, the same on every
    // run; its state must start non-zero, since zero stays zero.
    std::uint32_t state = 2463534242u;
    for (char& byte : *installer) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    const update::testing::SodiumKeys keys = update::testing::SodiumKeys::make(7);
    const std::string signature =
        keys.sign(*installer, "timestamp:1700000000\tfile:installer\tversion:0.5.0");

    testing::TestHttpsServer server(certificate);
    server.server().set_tcp_nodelay(true);
    const std::string manifest = framework::Json{{"version", "0.5.0"},
                                                 {"url", INSTALLER_PATH + 1},
                                                 {"signature", update::encode_base64(signature)}}
                                     .dump();
    server.server().Get(MANIFEST_PATH, [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(manifest, "application/json");
    });
    // The installer is captured by shared pointer, so it outlives this setup for as long as the
    // server's handlers hold it.
    server.server().Get(INSTALLER_PATH, [installer](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            installer->size(), "application/octet-stream",
            [installer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Each call sends at most 1 MiB from `offset`; the server calls again with the
                // next offset until the whole size is sent, so a 256 MiB installer goes out in 256
                // writes.
                return sink.write(installer->data() + offset, std::min(length, std::size_t{1} << 20));
            });
    });
    server.start();

    platform::SpawnOptions options;
    // The update runs in a fresh copy of this program, so its peak leaves out the parent's own
    // copy of the installer.
    options.program = "/proc/self/exe";
    options.arguments = {"--update", server.origin() + std::string(MANIFEST_PATH + 1), keys.pubkey_setting(),
                         certificate.authority.string(), (folder->path() / "installers").string()};
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child)
        return report_failure("could not start the update: " + child.error().text());
    platform::CommunicateOptions communicate;
    communicate.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto done = child->communicate(communicate);
    if (!done || !done->status || !done->status->success())
        return report_failure("the update did not end");
    const std::string& out = done->out;
    // The installer is no program, so only INSTALLER_NOT_STARTED shows a download that verified;
    // any other reply means the download or the check failed.
    if (out.find("returned " + std::string(update::INSTALLER_NOT_STARTED)) == std::string::npos)
        return report_failure("the installer did not verify: " + out);

    const std::uint64_t before = value_after(out, "before");
    const std::uint64_t downloaded = value_after(out, "downloaded");
    const std::uint64_t checked = value_after(out, "checked");
    // The larger of the two later peaks counts: before 40,000, downloaded 52,340 and checked
    // 55,000 give a rise of 15,000 KiB, under the 32,768 allowed.
    const std::uint64_t rise = std::max(downloaded, checked) - before;
    std::printf("self-update of a %llu MiB installer over loopback HTTPS\n",
                static_cast<unsigned long long>(mib));
    std::printf("  peak resident before:         %8llu KiB\n", static_cast<unsigned long long>(before));
    std::printf("  after the download:           %8llu KiB\n", static_cast<unsigned long long>(downloaded));
    std::printf("  after the signature check:    %8llu KiB\n", static_cast<unsigned long long>(checked));
    std::printf("  rise:                         %8llu KiB (goal: under %llu KiB)\n",
                static_cast<unsigned long long>(rise), static_cast<unsigned long long>(RISE_LIMIT_KIB));
    bench::Goals goals("bench_update_memory");
    goals.at_most("peak resident rise during the update", static_cast<double>(rise),
                  static_cast<double>(RISE_LIMIT_KIB), "KiB");
    return goals.verdict();
}
