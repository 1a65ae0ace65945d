#pragma once
// The platform's window and process functions that the desktop shell does
// not give: the window the user is working in, its title, the process that
// owns it and that process's executable, and the native operations (show
// without activation, no-activate, bring to front) on a window of our own.
// The text the user has selected is the focused element's (platform/focus).
//
// On Linux these are X11's (the EWMH properties _NET_ACTIVE_WINDOW,
// _NET_WM_NAME and _NET_WM_PID) and /proc. Without a display the functions
// answer "nothing there" and log that they cannot.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/error.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::window {

// A platform window (an X window id); 0 is no window.
using WindowHandle = std::uint64_t;

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The window that has the user's attention; 0 when there is none or the
    // platform cannot tell.
    virtual Result<WindowHandle> foreground_window() = 0;
    // The window's title as the window gives it (meant as UTF-8, not
    // checked); empty when it has none.
    virtual Result<std::string> window_title(WindowHandle window) = 0;
    // The id of the local process that owns the window; 0 when unknown.
    virtual Result<std::uint32_t> window_process_id(WindowHandle window) = 0;
    // The process's executable, as an absolute path.
    virtual Result<std::filesystem::path> process_image_path(std::uint32_t pid) = 0;
    // The native operations on one of our windows; null when the platform
    // has none. It may be used from any thread and outlives this object.
    virtual std::unique_ptr<shell::NativeWindow> native_window(WindowHandle window) = 0;
};

// /proc/<pid>/exe.
Result<std::filesystem::path> linux_process_image_path(std::uint32_t pid);

// X11 on the display DISPLAY names when it opens; otherwise the windowless
// system, after logging why.
std::unique_ptr<WindowSystem> make_window_system();
// X11 on the named display.
Result<std::unique_ptr<WindowSystem>> make_x11_window_system(const std::string& display_name);
// No windows: no foreground window, no native operations;
// processes are still found through /proc.
std::unique_ptr<WindowSystem> make_windowless_system();

}  // namespace talvo::platform::window
