#pragma once
// The desktop shell: each window of the definitions is a GTK window holding
// a WebKitGTK view of the front end, served through the talvo:// scheme;
// the tray is an Ayatana indicator; the save dialog is GTK's file chooser.
// The thread that builds and runs the application is GTK's main thread: it
// runs the setup hook, the command handler, page operations, tray and dialog
// handlers and what run_on_main_thread queues. Window calls from other
// threads are handed to it and wait for it a bounded time.
//
// A page reaches the shell through the script message handler "talvo": it
// posts a call text (see ipc_texts.hpp) and the reply is the answer text;
// events reach it as a text handed to window.__talvoReceive. A call belongs
// to the window whose view posted it, whatever label the page names.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace talvo::platform::opener {
class Opener;
}

namespace talvo::platform::shell {

inline constexpr std::string_view kPageScheme = "talvo";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kMessageHandler = "talvo";
inline constexpr std::string_view kPageReceiver = "__talvoReceive";
// A call from another thread gives up when the main thread has not carried
// it out within this: a window operation is a handful of GTK calls, so a
// main thread busy for longer is stuck, and the caller should not be too.
inline constexpr std::chrono::milliseconds kMainThreadCallLimit{2000};

// One file the scheme answers with.
struct PageFile {
    std::string content_type;
    std::string body;
};

struct DesktopOptions {
    // The file for a request path ("/", "/assets/index.js"); by default the
    // embedded front end, where every unknown path is the page.
    std::function<std::optional<PageFile>(std::string_view path)> files;
    // Sent with every file; by default the front end's policy from the
    // definitions with the page's inline scripts allowed. Empty: none.
    std::optional<std::string> content_security_policy;
    // The permission set's JSON text; by default the embedded one.
    std::optional<std::string> permission_set_json;
    // Where addresses off the scheme (http, https, mailto) are opened; by
    // default the desktop's opener.
    std::shared_ptr<opener::Opener> opener;
    // The application-data folder; by default the per-user one.
    std::optional<std::filesystem::path> app_data_dir;
    // End the application with status 0 on SIGINT or SIGTERM.
    bool exit_on_signals = true;
    // When GTK cannot open the display, log it and run the browser bridge
    // instead; otherwise building fails.
    bool bridge_without_display = true;
    // The other windows' pages load once the first window's page has shown
    // its window, or this long after it loaded when it does not.
    std::chrono::milliseconds later_pages_at_the_latest{1000};
};

std::unique_ptr<Builder> make_desktop_builder(DesktopOptions options = {});

}  // namespace talvo::platform::shell
