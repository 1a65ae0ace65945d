#pragma once
// A desktop for tests of text insertion: the FakeShell's clipboard, one
// focused element whose text Ctrl+V, typing and Return change and the focus
// probe reads, an ordered log of every step, and a scripted failure at any
// step. It is both the input system and the focus probe.
//
// Log lines, in the order the steps happened:
//   "create"                   an input context was made
//   "press Control", "click v", "release Control", "click Return"
//   (and "Shift", "Insert")
//   "type <text>"              characters typed
//   "paste <text>"             Ctrl+V took the clipboard's text into the field
//   "paste primary <text>"     a terminal's Shift+Insert took PRIMARY's text
//   "probe"                    the focus probe was asked
// fail("press Control") fails that step; fail("type") fails every typing and
// fail("type abc") only that one (as FakeShell::fail). A failed step changes
// nothing but is logged all the same.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/focus/focus.hpp"
#include "platform/input/input.hpp"
#include "platform/shell/fake_shell.hpp"

namespace talvo::platform::virtual_desktop {

class VirtualDesktop final : public input::InputSystem,
                             public focus::FocusProbe,
                             public std::enable_shared_from_this<VirtualDesktop> {
public:
    explicit VirtualDesktop(std::shared_ptr<shell::FakeShell> shell);
    ~VirtualDesktop() override;
    // Shares this shell's clipboard from now on (for a shell made later than
    // the desktop).
    void attach_shell(std::shared_ptr<shell::FakeShell> shell);

    // ---- Script ----
    // The focused element; its value is the field's text (none: input goes
    // nowhere visible).
    void focus_on(focus::FocusedElement element);
    // An Edit control holding `text`.
    void focus_edit(std::string text = {});
    // A terminal emulator, its field what its program received. Control+V
    // reaches the program as a ^V character; Control+Shift+V pastes the
    // clipboard where `control_shift_v` (xterm sends ^V there too);
    // Shift+Insert pastes PRIMARY; Return ends a line.
    struct Terminal {
        focus::WindowClass window_class;
        // It tells the accessibility layer it is a terminal; otherwise it
        // tells nothing and probes fail.
        bool accessible = false;
        bool control_shift_v = true;
    };
    void focus_terminal(Terminal terminal);
    // The focused application takes the keys but changes nothing, as one
    // that ignores a paste.
    void ignore_input(bool ignore);
    // Every probe fails with "automation unavailable".
    void automation_unavailable();
    void fail(std::string step, std::string text = "scripted failure", std::optional<int> times = std::nullopt);
    // Probes wait until released, as an application that does not answer.
    void hold_probes();
    void release_probes();
    // Every probe takes this long first.
    void set_probe_delay(std::chrono::milliseconds delay);
    // Input contexts are made only once released, as on a display that is
    // slow to answer ("create" is logged when asked).
    void hold_input();
    void release_input();
    // The user holds a modifier key (a hotkey's Alt, say) until told
    // otherwise: keys sent meanwhile make other chords, so neither a paste
    // nor typed text lands (both are logged all the same).
    // modifiers_held() also counts the keys a context pressed.
    void hold_modifier(bool held);
    // The user holds the key of a global shortcut (by its code, "Period"):
    // every key sent meanwhile goes to the shortcut's grab, so nothing lands
    // (all are logged all the same).
    void hold_key(std::string code, bool held);

    // ---- Observe ----
    std::vector<std::string> log() const;
    void clear_log();
    std::optional<std::string> field_text() const;
    // How many log lines equal `line`.
    std::size_t count(std::string_view line) const;
    // When the first line equal to `line` was logged.
    std::optional<std::chrono::steady_clock::time_point> logged_at(std::string_view line) const;
    // How often modifiers_held() was asked (not logged).
    std::size_t modifier_queries() const;

    // ---- Seams ----
    Result<std::unique_ptr<input::InputContext>> create_context() override;
    Result<focus::FocusedElement> focused_element() override;
    std::optional<focus::WindowClass> focused_window_class() override;
    std::optional<bool> modifiers_held() override;
    std::optional<bool> keys_down(const std::vector<std::string>& codes) override;

private:
    class Context;
    friend class Context;

    struct Failure {
        std::string text;
        std::optional<int> remaining;
    };
    struct Entry {
        std::string line;
        std::chrono::steady_clock::time_point at;
    };

    // Logs the step and answers its scripted failure, if any. Lock held.
    Result<void> step(const std::string& key, const std::string& args = {});
    Result<void> key_down(input::Key key);
    Result<void> key_up(input::Key key);
    Result<void> type(std::string_view text);
    // Lock held: what a key going down does to the field.
    void act(input::Key key);
    void receive(std::string_view text);
    void paste_from(std::optional<std::string> text, std::string_view what);

    std::shared_ptr<shell::FakeShell> shell_;
    mutable std::mutex m_;
    std::condition_variable released_;
    std::vector<Entry> log_;
    std::map<std::string, Failure, std::less<>> failures_;
    focus::FocusedElement focused_;
    bool automation_ = true;
    bool ignore_input_ = false;
    bool control_down_ = false;
    bool shift_down_ = false;
    bool user_modifier_ = false;
    std::set<std::string, std::less<>> user_keys_;
    std::size_t modifier_queries_ = 0;
    std::optional<Terminal> terminal_;
    bool probes_held_ = false;
    bool input_held_ = false;
    std::chrono::milliseconds probe_delay_{0};
};

}  // namespace talvo::platform::virtual_desktop
