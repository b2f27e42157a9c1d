// A stand-in for the game, for the stand-in services' releases: installed as Ulvenard.exe beside its pack
// file Ulvenard.pck, it reads the version from the pack file's first lines and shows it in a window until
// the player closes it. Without a display it prints one line and runs until SIGTERM or SIGINT, so the
// launcher still sees a running game.
//
// Pack file: "Ulvenard stand-in pack\nversion <semver>\n" and then data the game never reads.

#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* PACK_HEADER = "Ulvenard stand-in pack";

// The version named by the pack file beside this program, or a text saying what is wrong with it.
std::string pack_version() {
    std::error_code error;
    fs::path pack = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return "(cannot find its own program file)";
    pack.replace_extension(".pck");
    std::ifstream in(pack, std::ios::binary);
    std::string header;
    std::string version;
    if (!in || !std::getline(in, header) || header != PACK_HEADER || !std::getline(in, version) ||
        !version.starts_with("version "))
        return "(no readable pack file " + pack.filename().string() + ")";
    return version.substr(8);
}

int run_without_display(const std::string& version) {
    std::printf("Ulvenard %s is running without a display; end it with SIGTERM.\n", version.c_str());
    std::fflush(stdout);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    int received = 0;
    sigwait(&ending, &received);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string version = pack_version();
    if (!gtk_init_check(&argc, &argv))
        return run_without_display(version);

    const std::string title = "Ulvenard " + version;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* heading = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<span size='xx-large' weight='bold'>%s</span>", title.c_str());
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    g_free(markup);
    GtkWidget* note = gtk_label_new("A stand-in game: close this window to quit.");
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);

    std::printf("Ulvenard %s is running.\n", version.c_str());
    std::fflush(stdout);
    gtk_main();
    return 0;
}
