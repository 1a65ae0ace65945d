#pragma once
// The two ways text reaches the focused application: through the clipboard
// and the window's paste chord (Ctrl+V, or a terminal's) that the main thread
// sends, or typed line by line. Both block
// the calling thread (run them on the blocking pool); their pauses follow the
// time scale of the runtime whose thread calls them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "injection/paste_chord.hpp"

namespace talvo::platform::shell {
class Shell;
}
namespace talvo::platform::input {
class InputSystem;
}

namespace talvo::injection {

using namespace std::chrono_literals;

// A clipboard owner may show a new text late: read it back this often, this
// far apart, before pasting anyway.
inline constexpr int kConfirmAttempts = 25;
inline constexpr std::chrono::milliseconds kConfirmRetryPause = 20ms;
// Lets the owner settle once the text shows.
inline constexpr std::chrono::milliseconds kConfirmedPause = 30ms;
// The application reads the clipboard when it handles Ctrl+V, a moment
// after the keys: the old text goes back only after this.
inline constexpr std::chrono::milliseconds kRestoreDelay = 200ms;
// An application busy when the keys came fetches the text late: where the
// shell can tell, the old text goes back only once the pasted one was
// fetched, waiting at most this much longer.
inline constexpr std::chrono::milliseconds kFetchLimit = 5000ms;
// A main loop that does not begin the paste in this time is taken as hung;
// the text is typed instead. A paste that began is waited for.
inline constexpr std::chrono::milliseconds kMainThreadPasteLimit = 5000ms;

// The shell's clipboard text; none when it holds no text or cannot be read.
std::optional<std::string> read_clipboard_text(platform::shell::Shell& shell);

// Writes the text, waits until the clipboard shows it (at most
// kConfirmAttempts reads), has the main thread send the paste chord (waiting
// at most kMainThreadPasteLimit for it to begin) and, kRestoreDelay after the
// paste and once the application fetched the text (see kFetchLimit), puts
// back the text the clipboard held before. A chord that pastes
// PRIMARY gets the text there too, and PRIMARY's old text back alike. A paste
// step that starts after the limit passed sends nothing. A terminal's chord
// pastes the text as terminal_typing makes it: no line break runs a line.
Result<void> inject_via_clipboard(std::string_view text, platform::shell::Shell& shell,
                                  std::shared_ptr<platform::input::InputSystem> input,
                                  PasteChord chord = PasteChord::ControlV);

// Types the text; every line feed becomes a Return key. Into a terminal,
// where a Return would run the line, only text is typed (see
// terminal_typing).
Result<void> inject_via_keyboard(std::string_view text, platform::input::InputSystem& input,
                                 bool into_terminal = false);

// The text as typed or pasted into a terminal: each run of line breaks and
// other control characters becomes one space, and none is left at either end.
std::string terminal_typing(std::string_view text);

}  // namespace talvo::injection
