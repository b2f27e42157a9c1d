#include "main/app_hooks.hpp"

#include "config/app_config.hpp"
#include "framework/gtk/single_instance.hpp"
#include "social/presence.hpp"
#include "update/self_update.hpp"

namespace ulvenard::main {

void focus_main_window(framework::gtk::Desktop& desktop, const std::vector<std::string>&,
                       const std::string&) {
    framework::gtk::WebWindow* window = desktop.window(config::MAIN_WINDOW);
    if (window == nullptr) {
        return;
    }
    framework::gtk::unminimize(window->gtk_window());
    framework::gtk::take_focus(window->gtk_window());
}

void on_run_event(const framework::AppHandle& app, framework::gtk::RunEvent event) {
    if (event == framework::gtk::RunEvent::Exit) {
        // An update that installs ends the process in there, and then no presence removal is sent.
        if (update::InstallAtExit* install = app.state<update::InstallAtExit>())
            install->before_exit();
        social::end_presence(app);
    }
}

} // namespace ulvenard::main
