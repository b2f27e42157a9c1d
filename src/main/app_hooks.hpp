#pragma once
// The two callbacks `run_app` installs in the application: `focus_main_window`, which the running
// launcher runs when it is started a second time, and `on_run_event`, which withdraws the launcher's
// presence from the Friends service when the window loop has ended.

#include "framework/app.hpp"
#include "framework/gtk/desktop.hpp"

#include <string>
#include <vector>

namespace ulvenard::main {

// Un-minimizes the window `main` and gives it the keyboard focus; a hidden window stays hidden, and
// without a window `main` nothing happens. The second start's arguments and folder are not used.
void focus_main_window(framework::gtk::Desktop& desktop, const std::vector<std::string>& arguments,
                       const std::string& working_folder);

// On the exit event, first lets an update past its download start its installer (the process then ends
// there, without a presence removal), then `end_presence`, which returns within the 2 s limit of its one
// request; every other event is ignored.
void on_run_event(const framework::AppHandle& app, framework::gtk::RunEvent event);

} // namespace ulvenard::main
