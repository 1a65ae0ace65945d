#pragma once
// The shell's own operations a page may call, by the names the permission set
// gives them ("window:set-size", "window:start-dragging", ...), beside the
// application's commands (whose names never hold a colon). Reading a call and
// the permission check are shared by the shells; carrying an operation out
// is each shell's own.
//
//   window:show | hide | minimize | toggle-maximize | internal-toggle-maximize
//   window:set-size {width, height}        logical pixels of the inner size
//   window:set-position {x, y}             logical pixels of the top-left corner
//   window:set-always-on-top {value}
//   window:start-dragging                  a move while the mouse button is held
//   window:start-resize-dragging {direction: "East" | "North" | "NorthEast" |
//       "NorthWest" | "South" | "SouthEast" | "SouthWest" | "West"}
//   window:current-monitor   -> {position: {x, y}, size: {width, height},
//                                scaleFactor} in physical pixels, or null
//   window:scale-factor      -> number
//
// A page learns of its own window's focus changes through the event
// "window:focus-changed" (payload true or false), sent to that page only.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

inline constexpr std::string_view kFocusChangedEvent = "window:focus-changed";

// Whether a call names a shell operation rather than an application command.
bool is_page_operation(std::string_view name);

// Which windows may call which operations.
class PagePermissions {
public:
    // From the permission set's JSON text:
    // {"windows": [labels], "operations": {"window": ["show", ...], ...}}.
    static Result<PagePermissions> from_permission_set(std::string_view json_text);

    bool allows(std::string_view window, std::string_view operation) const;
    // "operation `{operation}` is not allowed for window `{window}`"
    static std::string refusal(std::string_view window, std::string_view operation);

private:
    std::set<std::string, std::less<>> windows_;
    std::set<std::string, std::less<>> operations_;
};

enum class ResizeDirection { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

struct PageOperation {
    enum class Kind {
        Show,
        Hide,
        Minimize,
        ToggleMaximize,
        SetSize,
        SetPosition,
        SetAlwaysOnTop,
        StartDragging,
        StartResizeDragging,
        CurrentMonitor,
        ScaleFactor,
    };
    Kind kind = Kind::Show;
    LogicalSize size;                   // SetSize
    double x = 0, y = 0;                // SetPosition, logical
    bool value = false;                 // SetAlwaysOnTop
    ResizeDirection direction = ResizeDirection::East;  // StartResizeDragging
};

// The operation a call names, or none when the shells carry no such
// operation out; an error (its text for the page) when the arguments do not
// fit it.
Result<std::optional<PageOperation>> read_page_operation(std::string_view name, std::string_view args_json);

// "operation `{}` is not available in this shell"
std::string unavailable_operation(std::string_view operation);

// A page's request to capture media.
struct CaptureRequest {
    bool own_page = false;  // served from the embedded files
    bool audio = false;
    bool video = false;
    bool display = false;
};
// The microphone alone, and only for the application's own pages.
bool capture_allowed(const CaptureRequest& request);

// The answer to window:current-monitor, compact JSON.
std::string monitor_json(const std::optional<Monitor>& monitor);

}  // namespace talvo::platform::shell
