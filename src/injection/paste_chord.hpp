#pragma once
// How the focused window pastes. Applications paste CLIPBOARD on Control+V;
// a terminal emulator passes that key to its program (a literal ^V) and
// pastes on a chord of its own: Control+Shift+V, or Shift+Insert, which in
// xterm, urxvt and st pastes the PRIMARY selection.

#include <optional>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "platform/focus/focus.hpp"
#include "platform/input/input.hpp"

namespace talvo::injection {

enum class PasteChord { ControlV, ControlShiftV, ShiftInsert };

// "Control+V", "Control+Shift+V", "Shift+Insert".
std::string_view chord_name(PasteChord chord);

// Every chord but Control+V is a terminal's.
bool into_terminal(PasteChord chord);
// Shift+Insert pastes PRIMARY, so the text is offered there too.
bool pastes_primary(PasteChord chord);

// The keys of a chord: `held` go down in order, `key` is clicked, `held` come
// up in reverse order.
struct ChordKeys {
    std::vector<platform::input::Key> held;
    platform::input::Key key;
};
ChordKeys chord_keys(PasteChord chord);

// The terminal emulators by their window class (the instance or the class
// name, in any case) and the chord each pastes on; none for other windows.
std::optional<PasteChord> terminal_paste_chord(const platform::focus::WindowClass& window);

// The focused window's chord. Where the accessibility layer names the
// focused element, that decides: a terminal pastes on its class's chord
// (Control+Shift+V when unlisted), anything else on Control+V, even in a
// terminal's own dialog. Where it names nothing, the class decides.
PasteChord paste_chord_for(const Result<platform::focus::FocusedElement>& probed,
                           const std::optional<platform::focus::WindowClass>& window);

}  // namespace talvo::injection
