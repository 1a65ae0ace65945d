#pragma once
// The desktop shell: the windows of the web front end, events to them, the
// tray icon, global shortcuts, the clipboard, file dialogs, start at login,
// the application-data folder, the main thread and the exit. Code outside
// src/platform sees only this header; the implementations and the recording
// fake for tests lie beside it.
//
// Failures carry the shell's own text as an IoError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace talvo::platform::shell {

// ---- Windows ----------------------------------------------------------------

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// A window as the application's definitions describe it; every field left
// alone keeps the shell's default.
struct WindowDefinition {
    std::string label;
    std::string title;
    std::string url;  // a page of the embedded front end
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<std::pair<double, double>> position;  // logical x, y
    bool center = false;
    bool resizable = true;
    bool focus = true;  // takes the focus when created
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
    bool accept_first_mouse = false;
    bool shadow = true;
    bool decorations = true;
    bool transparent = false;
    bool visible = true;
    // The page loads when the window is first shown (or when Window::load_page
    // asks for it) instead of at creation: a window nothing needs until the
    // user opens it costs no page until then.
    bool load_page_when_shown = false;
};

// What the platform's own window functions add to the shell's operations.
// Not every session has it (see Window::native).
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    // Shows the window without taking the keyboard focus from the
    // application that has it.
    virtual Result<void> show_no_activate() = 0;
    // Hides the window by the platform's own call.
    virtual Result<void> hide() = 0;
    // A never-activated window stays without focus when clicked or shown.
    virtual Result<void> set_no_activate(bool on) = 0;
    // Raises the window and gives it the keyboard focus.
    virtual Result<void> bring_to_front() = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual Result<bool> is_visible() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    // The primary monitor of the window's display; none when unknown.
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;

    virtual Result<void> set_size(LogicalSize size) = 0;
    virtual Result<void> set_position(PhysicalPosition position) = 0;
    virtual Result<void> set_focusable(bool focusable) = 0;
    virtual Result<void> set_ignore_cursor_events(bool ignore) = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    // Iconifies the window (to the taskbar): where no tray shows the icon,
    // this rather than hide keeps the window within the user's reach.
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_shadow(bool shadow) = 0;
    virtual Result<void> set_background_color(Rgba colour) = 0;
    virtual Result<void> set_webview_background_color(Rgba colour) = 0;
    // A window whose page waits for its first showing loads it now, because
    // something is about to need it; for every other window, nothing.
    virtual Result<void> load_page() { return {}; }

    // The platform window, or null when the shell cannot give one; it lives
    // as long as this window.
    virtual NativeWindow* native() = 0;
};

// ---- Tray -------------------------------------------------------------------

inline constexpr std::string_view kTrayShownEvent = "tray:shown_changed";

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool operator==(const MenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

// ---- Global shortcuts -------------------------------------------------------

struct Shortcut {
    enum Modifier : std::uint8_t { Alt = 1, Control = 2, Shift = 4, Super = 8 };
    std::uint8_t modifiers = 0;
    // The key by its W3C KeyboardEvent code name: "Period", "KeyA", "F5".
    std::string code;
    bool operator==(const Shortcut&) const = default;
};

// "Alt+Shift+Period": the modifiers in the order Control, Alt, Shift, Super.
std::string to_string(const Shortcut& shortcut);

// A handler hears one Pressed when the keys go down and one Released when
// they come up, once per physical press: a key held down never repeats its
// Pressed (the keyboard's auto-repeat is dropped), because a second press
// would stop a push-to-talk recording. A Released comes only after a Pressed.
// Every implementation keeps this, the fake included.
enum class KeyState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, KeyState)>;

// Sent when the registered shortcuts that are not in force change (a
// keyboard change moved a chord's key and it could not be had again):
// {"lost": [{"shortcut": "Alt+Period", "reason": "…"}]}, empty once all are.
inline constexpr std::string_view kShortcutsLostEvent = "hotkey:lost_changed";

// ---- Clipboard --------------------------------------------------------------

// What a shell without a PRIMARY selection answers.
inline constexpr std::string_view kNoPrimarySelection = "the primary selection is not available";

struct ClipboardText {
    std::string text;
    bool secret = false;  // the owner asked clipboard managers not to keep it

    bool operator==(const ClipboardText&) const = default;
};

// ---- Dialogs ----------------------------------------------------------------

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
    std::string file_name;  // suggested
    std::vector<FileFilter> filters;
};

// ---- The running application ------------------------------------------------

// The handle every command, task and handler uses. Its methods may be called
// from any thread unless a comment says otherwise; handlers registered here
// run on the main thread.
class Shell {
public:
    virtual ~Shell() = default;

    // Null when no window has this label.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual Result<std::shared_ptr<Window>> create_window(const WindowDefinition& definition) = 0;
    // The window manager asked to close a window (Alt+F4, the taskbar's
    // Close). The shell keeps the window, so that nothing the application
    // relies on goes with it: the handler decides what the close does, and
    // without one the window is hidden. The handler runs on the main thread.
    virtual void on_close_requested(std::function<void(std::string_view label)> handler) { (void)handler; }
    // A window was destroyed, whatever destroyed it: what the application
    // runs for that window ends with it (its page's own clean-up never runs).
    // The handler runs on the main thread.
    virtual void on_window_gone(std::function<void(std::string_view label)> handler) { (void)handler; }

    // Sends an event to every window; the payload is compact JSON text
    // ("null" for an event without one).
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;

    virtual bool has_tray_icon(std::string_view id) = 0;
    // Whether something on the desktop shows the tray icon now (a panel's
    // StatusNotifier host); false without an icon or where nothing does, when
    // a hidden window has no way back. The shell sends kTrayShownEvent with
    // {"shown": bool} whenever it changes.
    virtual bool tray_shown() { return false; }
    // Where the tray has no click of its own (Ayatana's host opens the menu
    // on a left click), a middle click chooses the menu's first item.
    virtual Result<void> set_tray_menu(std::string_view tray_id, const std::vector<MenuItem>& items) = 0;
    virtual void on_tray_icon_event(std::string_view tray_id, std::function<void(const TrayIconEvent&)> handler) = 0;
    // Menu events of every menu of the application, by item id.
    virtual void on_menu_event(std::function<void(std::string_view item_id)> handler) = 0;

    // Removes every shortcut this application registered.
    virtual Result<void> unregister_all_shortcuts() = 0;
    // Fails with the system's reason when the shortcut cannot be had (taken
    // by another application, no such facility); see KeyState for the calls
    // the handler gets.
    virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
    // The shortcuts registered now, in their order; none where the shell
    // has no global shortcuts.
    virtual std::vector<Shortcut> registered_shortcuts() const { return {}; }
    // The payload kShortcutsLostEvent last carried (compact JSON), for a
    // window that starts after it was sent; a shell without global shortcuts
    // has none lost.
    virtual std::string lost_shortcuts_json() const { return R"({"lost":[]})"; }

    // Fails when the clipboard holds no text or cannot be read.
    virtual Result<std::string> read_clipboard_text() = 0;
    // The same text, and whether its owner marked it secret (a password
    // manager offering the "x-kde-passwordManagerHint" target with "secret").
    // A shell that cannot tell answers not secret.
    virtual Result<ClipboardText> read_clipboard() {
        auto text = read_clipboard_text();
        if (!text) return text.take_error();
        return ClipboardText{std::move(*text), false};
    }
    virtual Result<void> write_clipboard_text(std::string_view text) = 0;
    // Writes the text back as read: a secret keeps its owner's mark (the
    // "x-kde-passwordManagerHint" target). A shell that cannot mark writes
    // the text alone.
    virtual Result<void> write_clipboard(const ClipboardText& content) { return write_clipboard_text(content.text); }
    // The PRIMARY selection (what middle-click and some terminals' Shift+Insert
    // paste), read and written as the clipboard is. A shell without one fails.
    virtual Result<ClipboardText> read_primary_selection() { return IoError::other(std::string(kNoPrimarySelection)); }
    virtual Result<void> write_primary_selection(const ClipboardText&) {
        return IoError::other(std::string(kNoPrimarySelection));
    }
    // How many times other clients fetched the texts this application put on
    // the clipboard and PRIMARY (its own reads do not count); none where the
    // shell cannot tell.
    virtual std::optional<std::uint64_t> clipboard_fetches() { return std::nullopt; }
    // Whether the texts this application last put on the clipboard (and,
    // with `primary`, on PRIMARY) are still served by it, rather than by a
    // client that took the selection since (a clipboard manager); none where
    // the shell cannot tell.
    virtual std::optional<bool> offers_held(bool /*primary*/) { return std::nullopt; }
    // How many times the clipboard (CLIPBOARD) has changed owner since the
    // shell started: each copy makes its application the owner anew. None
    // where the shell cannot tell.
    virtual std::optional<std::uint64_t> clipboard_owner_changes() { return std::nullopt; }

    // Shows the save dialog; `answer` runs once when it closes, with the
    // chosen path or none when the user cancelled.
    virtual void save_file_dialog(const SaveDialogOptions& options,
                                  std::function<void(std::optional<std::filesystem::path>)> answer) = 0;

    // The start-at-login entry launches the executable without arguments.
    virtual Result<void> set_autostart(bool enabled) = 0;
    virtual Result<bool> autostart_enabled() = 0;

    // The per-user application-data folder named by the application's
    // identifier (not created here).
    virtual Result<std::filesystem::path> app_data_dir() = 0;

    // Queues `fn` to the main thread's event loop and returns at once.
    virtual Result<void> run_on_main_thread(std::function<void()> fn) = 0;

    // Ends the application with this exit status after its exit handling.
    virtual void exit(int code) = 0;
};

// ---- Start-up ---------------------------------------------------------------

// The fixed description the application is built from: its identity, the
// windows that exist from the start (all hidden) and the tray icon.
struct Context {
    std::string identifier;
    std::string product_name;
    std::vector<WindowDefinition> windows;
    std::optional<std::string> tray_icon_id;
    // Windows the application creates later, on request; not made at start.
    std::vector<WindowDefinition> runtime_windows;
    // The front end's content-security policy; none: the shell sends none.
    std::optional<std::string> content_security_policy;
};

// The shell's plug-ins, registered in the order start-up gives.
enum class Plugin { Dialogs, GlobalShortcuts, Store, Clipboard, Autostart };

// One command call of the front end. `respond` is called exactly once, from
// any thread: ok with the answer as JSON text, or not ok with the error text.
struct CommandCall {
    std::string name;
    std::optional<std::string> payload_json;  // none: the call carried raw bytes
    std::string window;
    std::function<void(bool ok, std::string body)> respond;
};
// False when the name is no command; the shell then answers "Command {} not found".
using CommandHandler = std::function<bool(CommandCall call)>;

// Runs once on the main thread when the event loop is ready, after the
// windows and the tray icon exist. An error stops start-up.
using SetupHook = std::function<Result<void>(Shell&)>;

enum class RunEvent { Ready, ExitRequested, Exit };
using RunEventHandler = std::function<void(Shell&, RunEvent)>;

class App {
public:
    virtual ~App() = default;
    virtual Shell& shell() = 0;
    // Runs the event loop on the calling (main) thread until the application
    // ends, and answers its exit status; an error when the setup hook failed.
    virtual Result<int> run(RunEventHandler on_event) = 0;
};

class Builder {
public:
    virtual ~Builder() = default;
    virtual void add_plugin(Plugin plugin) = 0;
    virtual void on_setup(SetupHook hook) = 0;
    virtual void on_command(CommandHandler handler) = 0;
    virtual Result<std::unique_ptr<App>> build(Context context) = 0;
    // Before any build: why this start ends, where its user looks (on a
    // desktop a dialog, since a start from the desktop has no terminal).
    // Returns once it was seen; nothing where standard error is the place.
    virtual void tell_start_refused(const std::string& reason) { (void)reason; }
    // Runs `last_rites` (on whatever thread notices) before the toolkit ends
    // the process on its own, without the run's end: GDK when the display
    // goes away. Nothing where no such end exists.
    virtual void on_abrupt_end(std::function<void()> last_rites) { (void)last_rites; }
};

// The shell of this build.
std::unique_ptr<Builder> make_builder();

}  // namespace talvo::platform::shell
