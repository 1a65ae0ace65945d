#pragma once
// Simulated keyboard input into whatever application has the focus: a
// context, created per use, that presses, releases or clicks a key and types
// UTF-8 text. Code outside src/platform sees only this header; the Linux
// implementation and the tests' virtual desktop lie elsewhere.
//
// Failures carry the facility's own text (an Injection error's detail).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace talvo::platform::input {

// The keys text insertion needs: the paste chords (Control+V, and the
// terminals' Control+Shift+V and Shift+Insert) and the Return of a line.
enum class Key { Control, Return, V, Shift, Insert };

// "Control", "Return", "v", "Shift", "Insert".
std::string_view key_name(Key key);

class InputContext {
public:
    virtual ~InputContext() = default;
    virtual Result<void> press(Key key) = 0;
    virtual Result<void> release(Key key) = 0;
    // Press, then release.
    virtual Result<void> click(Key key) = 0;
    // Types the characters as they are, whatever the keyboard layout.
    virtual Result<void> type_text(std::string_view utf8) = 0;
};

class InputSystem {
public:
    virtual ~InputSystem() = default;
    // A context with default settings; fails when the facility cannot be had.
    virtual Result<std::unique_ptr<InputContext>> create_context() = 0;
    // Whether a modifier key (Shift, Control, Alt, Super and the like) is
    // down on the keyboard now, whoever holds it; none where that cannot be
    // told.
    virtual std::optional<bool> modifiers_held() { return std::nullopt; }
    // Whether a key named here by its W3C KeyboardEvent code ("Period",
    // "KeyA"), as shortcuts name their keys, is down now; none where that
    // cannot be told.
    virtual std::optional<bool> keys_down(const std::vector<std::string>& codes) {
        (void)codes;
        return std::nullopt;
    }
};

// A system on which every context creation fails with `reason`: the desktop
// offers no input simulation this build can use.
std::shared_ptr<InputSystem> make_unavailable_input_system(std::string reason);

}  // namespace talvo::platform::input
