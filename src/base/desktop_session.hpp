#pragma once
// Whether this process runs in an X11 session: a display named, and not a
// Wayland session (where X clients see only XWayland's own windows and
// keys).

#include <cstdlib>
#include <string_view>

namespace talvo {

inline bool x11_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) return false;
    return display && *display;
}

}  // namespace talvo
