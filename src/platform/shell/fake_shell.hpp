#pragma once
// A scriptable desktop shell for tests. It records every call in order as a
// line of text, for example
//   "emit app:ready null"
//   "window floating set_size 120x40"
//   "window floating native show_no_activate"
//   "tray main set_menu show:Show,settings:Settings,quit:Quit"
//   "shortcut register Alt+Period"
// and fails a call on request: fail("window floating show") fails every call
// with that line, or with that line before its arguments ("shortcut register"
// fails every registration, "shortcut register Alt+Space" only that one).
// Tests drive it like a user: shortcut presses, tray clicks, menu choices,
// dialog answers, main-thread turns.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

// One fake window: what a test scripts (answers) and what calls changed.
struct FakeWindowState {
    // Answers.
    bool visible = false;
    PhysicalSize outer_size{120, 40};
    std::optional<Monitor> primary_monitor = Monitor{{0, 0}, {1920, 1080}, 1.0};
    bool has_native = true;
    // Changed by calls.
    std::optional<LogicalSize> size;
    std::optional<PhysicalPosition> position;
    bool focusable = true;
    bool ignore_cursor_events = false;
    bool minimized = false;
    bool focused = false;
    bool shadow = true;
    bool no_activate = false;
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
};

class FakeShell : public Shell {
public:
    struct Emit {
        std::string event;
        std::string payload;
        bool operator==(const Emit&) const = default;
    };

    FakeShell();
    ~FakeShell() override;

    // ---- Script ----
    void add_window(std::string label, FakeWindowState state = {});
    void add_tray_icon(std::string id);
    // Whether a tray host shows the icon (by default: whether an icon was
    // added); a change is announced as the desktop shell does.
    void set_tray_shown(bool shown);
    void fail(std::string call, std::string text = "scripted failure", std::optional<int> times = std::nullopt);
    // none: holds no text; `secret`: its owner marked it secret.
    void set_clipboard(std::optional<std::string> text, bool secret = false);
    // The clipboard holds content that is not text (a picture, say): reads
    // fail as for an empty clipboard; a write of text replaces it.
    void set_clipboard_non_text(std::string kind = "image/png");
    // After every later write, the next `reads` reads still answer what the
    // clipboard held before it, as a slow clipboard owner does.
    void lag_clipboard_reads(int reads);
    // Runs `act` once, on the writing thread, right after a paste next writes
    // `text` to the clipboard (write_clipboard_text): what the user does
    // while a paste is under way.
    void after_clipboard_write(std::string text, std::function<void()> act);
    // From now on the shell tells how often talvo's clipboard texts were
    // fetched (as the desktop's does): each clipboard_fetched() is one.
    void count_clipboard_fetches();
    void clipboard_fetched();
    // What offers_held answers from now on (none until set).
    void set_offers_held(std::optional<bool> held);
    // From now on the shell counts the clipboard's owner changes: each
    // set_clipboard and each write is one.
    void count_owner_changes();
    // The PRIMARY selection ("primary read", "primary write TEXT"); none:
    // holds no text.
    void set_primary(std::optional<std::string> text, bool secret = false);
    // What the main thread does with queued closures: runs them, holds them
    // (a hung main loop: nothing runs until the mode changes), or drops them
    // unrun (destroyed without being called).
    enum class MainThreadMode { Run, Hold, Drop };
    void set_main_thread_mode(MainThreadMode mode);
    // Answers of the next save dialogs, in order; without one a dialog is cancelled.
    void answer_dialog(std::optional<std::filesystem::path> chosen);
    void set_app_data_dir(std::filesystem::path dir);

    // ---- Observe ----
    std::vector<std::string> calls() const;
    void clear_calls();
    std::vector<Emit> emits() const;
    FakeWindowState window_state(std::string_view label) const;
    // The definition the last successful create_window of this label was given.
    std::optional<WindowDefinition> created_definition(std::string_view label) const;
    std::vector<MenuItem> tray_menu(std::string_view tray_id) const;
    std::vector<Shortcut> registered_shortcuts() const override;
    std::optional<std::string> clipboard() const;
    // Whether the clipboard's text is marked secret.
    bool clipboard_secret() const;
    // The kind of non-text content the clipboard holds, if it holds such.
    std::optional<std::string> clipboard_non_text() const;
    std::optional<std::string> primary() const;
    bool primary_secret() const;
    // How many times clipboard_fetches() was asked.
    int clipboard_fetch_queries() const;
    bool autostart() const;
    std::optional<int> exit_code() const;

    // ---- Drive ----
    // The keys of a registered shortcut go down (Pressed) or come up
    // (Released). The handler hears it as KeyState's contract says: a
    // Pressed while the keys are down is the keyboard's auto-repeat and is
    // dropped, and so is a Released while they are up. False when nothing
    // reached a handler (not registered, or dropped).
    bool press_shortcut(const Shortcut& shortcut, KeyState state);
    void tray_icon_event(std::string_view tray_id, const TrayIconEvent& event);
    void menu_event(std::string_view item_id);
    // The window manager asks to close the window: the close handler hears
    // it, or, without one, the window is hidden.
    void request_close(std::string_view label);
    // The window is destroyed from outside: it goes, and the gone handler
    // hears it.
    void destroy_window(std::string_view label);
    // Runs what was queued for the main thread (or drops it, or leaves it
    // queued, as the main-thread mode says); answers how many ran.
    std::size_t run_main_thread_tasks();

    // ---- Shell ----
    std::shared_ptr<Window> window(std::string_view label) override;
    Result<std::shared_ptr<Window>> create_window(const WindowDefinition& definition) override;
    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    bool has_tray_icon(std::string_view id) override;
    bool tray_shown() override;
    Result<void> set_tray_menu(std::string_view tray_id, const std::vector<MenuItem>& items) override;
    void on_tray_icon_event(std::string_view tray_id, std::function<void(const TrayIconEvent&)> handler) override;
    void on_menu_event(std::function<void(std::string_view item_id)> handler) override;
    void on_close_requested(std::function<void(std::string_view label)> handler) override;
    void on_window_gone(std::function<void(std::string_view label)> handler) override;
    Result<void> unregister_all_shortcuts() override;
    Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
    Result<std::string> read_clipboard_text() override;
    Result<ClipboardText> read_clipboard() override;
    Result<void> write_clipboard_text(std::string_view text) override;
    Result<void> write_clipboard(const ClipboardText& content) override;
    std::optional<std::uint64_t> clipboard_fetches() override;
    std::optional<bool> offers_held(bool primary) override;
    std::optional<std::uint64_t> clipboard_owner_changes() override;
    Result<ClipboardText> read_primary_selection() override;
    Result<void> write_primary_selection(const ClipboardText& content) override;
    void save_file_dialog(const SaveDialogOptions& options,
                          std::function<void(std::optional<std::filesystem::path>)> answer) override;
    Result<void> set_autostart(bool enabled) override;
    Result<bool> autostart_enabled() override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<void> run_on_main_thread(std::function<void()> fn) override;
    void exit(int code) override;

private:
    class FakeWindow;
    class FakeNative;
    friend class FakeWindow;
    friend class FakeNative;

    struct Failure {
        std::string text;
        std::optional<int> remaining;
    };

    // Records "key args" and answers the scripted failure, if any. Call with
    // the lock held.
    Result<void> record(const std::string& key, const std::string& args = {});

    mutable std::mutex m_;
    std::vector<std::string> calls_;
    std::vector<Emit> emits_;
    std::map<std::string, Failure, std::less<>> failures_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::map<std::string, FakeWindowState, std::less<>> states_;
    std::map<std::string, WindowDefinition, std::less<>> created_;
    std::map<std::string, std::vector<MenuItem>, std::less<>> tray_icons_;
    std::map<std::string, std::function<void(const TrayIconEvent&)>, std::less<>> tray_handlers_;
    std::function<void(std::string_view)> menu_handler_;
    std::function<void(std::string_view)> close_handler_;
    std::function<void(std::string_view)> gone_handler_;
    std::optional<bool> tray_shown_;
    struct Registered {
        Shortcut shortcut;
        ShortcutHandler handler;
        bool down = false;
    };
    std::vector<Registered> shortcuts_;
    std::optional<std::string> clipboard_;
    std::optional<std::string> clipboard_non_text_;
    int clipboard_lag_reads_ = 0;
    std::optional<std::pair<std::string, std::function<void()>>> after_write_;
    std::optional<std::uint64_t> clipboard_fetches_;
    int clipboard_fetch_queries_ = 0;
    std::optional<bool> offers_held_;
    std::optional<std::uint64_t> owner_changes_;
    int clipboard_stale_reads_left_ = 0;
    std::optional<std::string> clipboard_stale_;
    MainThreadMode main_thread_mode_ = MainThreadMode::Run;
    bool clipboard_secret_ = false;
    std::optional<ClipboardText> primary_;
    Result<void> write_clipboard_locked(std::string_view text, bool secret);
    std::deque<std::optional<std::filesystem::path>> dialog_answers_;
    bool autostart_ = false;
    std::filesystem::path app_data_dir_ = "/tmp/talvo-fake-app-data";
    std::deque<std::function<void()>> main_thread_;
    std::optional<int> exit_code_;
};

// A builder whose application runs on a FakeShell: it records the plug-ins,
// keeps the command handler, and its run() calls the setup hook, turns the
// main thread until nothing is queued, and ends with the status given to
// exit() (0 when none, as when the last window closes).
class FakeBuilder final : public Builder {
public:
    void add_plugin(Plugin plugin) override;
    void on_setup(SetupHook hook) override;
    void on_command(CommandHandler handler) override;
    Result<std::unique_ptr<App>> build(Context context) override;

    void fail_build(std::string text);
    std::vector<Plugin> plugins() const { return plugins_; }
    const CommandHandler& command_handler() const { return command_; }
    // The context given to build() and the shell made from it.
    const std::optional<Context>& built_context() const { return context_; }
    std::shared_ptr<FakeShell> shell() const { return shell_; }
    std::vector<RunEvent> run_events() const;

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler command_;
    std::optional<std::string> build_failure_;
    std::optional<Context> context_;
    std::shared_ptr<FakeShell> shell_;
    std::shared_ptr<std::vector<RunEvent>> run_events_ = std::make_shared<std::vector<RunEvent>>();
};

}  // namespace talvo::platform::shell
