#pragma once
// app_setup: the setup hook. Runs once on the main thread when the event loop
// is ready: prepares the application-data folder, loads the settings, builds
// and hands over the application state, announces readiness ("app:ready",
// then "app:status"), registers the hotkeys, builds the tray, styles the
// floating, fallback and chat windows, and starts the background tasks.
// Only a folder that cannot be resolved or created, and a tray that cannot be
// built, stop start-up.

#include "config/error.hpp"
#include "lib/app_handle.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::lib {

Result<void> app_setup(platform::shell::Shell& shell, AppHandle& app);

// Part of the setup: a window closed from outside does what its own close
// does (tray::close_window), and a window destroyed ends what runs for it
// (the Feishu window's watcher and terminal).
void follow_window_closes(platform::shell::Shell& shell, AppHandle& app);

}  // namespace talvo::lib
