#pragma once
// What the desktop's accessibility layer says about the element that has the
// keyboard focus, in the terms the focus checks speak (UI Automation's
// control types, a window class, the TextEdit pattern, an ARIA role, an
// input-method context). Every field may be missing: a platform fills what it
// can read. Code outside src/platform sees only this header; the AT-SPI
// mapping lies beside it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/error.hpp"

namespace talvo::platform::focus {

// UI Automation's control type identifiers; any other value may occur.
enum class ControlType : int {
    Button = 50000,
    Calendar = 50001,
    CheckBox = 50002,
    ComboBox = 50003,
    Edit = 50004,
    Hyperlink = 50005,
    Image = 50006,
    ListItem = 50007,
    List = 50008,
    Menu = 50009,
    MenuBar = 50010,
    MenuItem = 50011,
    ProgressBar = 50012,
    RadioButton = 50013,
    ScrollBar = 50014,
    Slider = 50015,
    Spinner = 50016,
    StatusBar = 50017,
    Tab = 50018,
    TabItem = 50019,
    Text = 50020,
    ToolBar = 50021,
    ToolTip = 50022,
    Tree = 50023,
    TreeItem = 50024,
    Custom = 50025,
    Group = 50026,
    Thumb = 50027,
    DataGrid = 50028,
    DataItem = 50029,
    Document = 50030,
    SplitButton = 50031,
    Window = 50032,
    Pane = 50033,
    Header = 50034,
    HeaderItem = 50035,
    Table = 50036,
    TitleBar = 50037,
    Separator = 50038,
    SemanticZoom = 50039,
    AppBar = 50040,
};

struct FocusedElement {
    std::optional<ControlType> control_type;
    // The class of the native window that holds the element.
    std::optional<std::string> window_class;
    // Whether the element offers the TextEdit pattern (an editable text).
    std::optional<bool> text_edit_pattern;
    std::optional<std::string> aria_role;
    // Whether the window has an input-method context.
    std::optional<bool> ime_context;
    // The element's text value (UTF-8), where it has one.
    std::optional<std::string> value;
    // The top-level window that holds the focus (an X window id).
    std::optional<std::uint64_t> top_level_window;
    // A terminal emulator's screen (AT-SPI's role "terminal").
    bool terminal = false;

    bool operator==(const FocusedElement&) const = default;
};

// The X11 class of a top-level window (WM_CLASS): the instance name and the
// class name, as the application sets them ("xterm", "XTerm").
struct WindowClass {
    std::string instance;
    std::string name;

    bool operator==(const WindowClass&) const = default;
};

// The error text of a probe whose platform has no accessibility layer.
inline constexpr std::string_view kAutomationUnavailable = "automation unavailable";

class FocusProbe {
public:
    virtual ~FocusProbe() = default;
    // The focused element. Fails when automation is unavailable or the
    // focused element cannot be had. May block for as long as the focused
    // application takes to answer: call it off the runtime's workers.
    virtual Result<FocusedElement> focused_element() = 0;
    // The class of the top-level window that has the keyboard focus, read
    // from the window system alone (many terminal emulators tell the
    // accessibility layer nothing); none where there is no such window or
    // the platform cannot tell. Quick: no other application is asked.
    virtual std::optional<WindowClass> focused_window_class() { return std::nullopt; }
    // The first range the user has selected in the focused element; none
    // when it has no selection (or the platform cannot tell). The same
    // bounds and threads as focused_element().
    virtual Result<std::optional<std::string>> focused_selection() { return std::optional<std::string>(); }
};

// A probe that always answers "automation unavailable".
std::shared_ptr<FocusProbe> make_unavailable_focus_probe();

}  // namespace talvo::platform::focus
