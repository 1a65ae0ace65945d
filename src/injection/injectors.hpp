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
#include <vector>

#include "config/error.hpp"
#include "injection/clipboard_loan.hpp"
#include "injection/paste_chord.hpp"

namespace talvo::platform::shell {
class Shell;
struct ClipboardText;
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
// Lets another owner that serves the text (a clipboard manager that took
// the selection) settle once the text shows; a text read back from our own
// offer needs no wait.
inline constexpr std::chrono::milliseconds kConfirmedPause = 30ms;
// The application reads the clipboard when it handles Ctrl+V, a moment
// after the keys: the old text goes back only after this.
inline constexpr std::chrono::milliseconds kRestoreDelay = 200ms;
// An application busy when the keys came fetches the text late: where the
// shell can tell, the old text goes back only once the pasted one was
// fetched, waiting at most this much longer; a text nobody fetched by then
// did not land.
inline constexpr std::chrono::milliseconds kFetchLimit = 5000ms;
// A main loop that does not begin the paste in this time is taken as hung;
// the text is typed instead. A paste that began is waited for.
inline constexpr std::chrono::milliseconds kMainThreadPasteLimit = 5000ms;
// Keys sent while the user still holds a modifier (the hotkey's Alt, when
// the recording ended before its release) make another chord: Control+Alt+V
// pastes nothing, Alt and a letter opens a menu. Keys sent while a key of
// one of talvo's own shortcuts is down (push-to-talk held on after a broken
// recognition ended the recording) all go to talvo's own grab and land
// nowhere. The keys wait for both to come up; a push-to-talk key stays down
// as long as the user goes on talking, so the wait allows a long utterance.
// Still held at the limit, nothing is sent: the text goes to the card.
inline constexpr std::chrono::milliseconds kHeldKeysLimit = 30000ms;

// What the keys wait for: the keys of talvo's shortcuts (by their codes)
// and every modifier up, until the deadline at most.
struct KeysUp {
    std::vector<std::string> shortcut_keys;
    std::chrono::steady_clock::time_point deadline;
};
// The keys of the shortcuts the shell has registered now, and kHeldKeysLimit
// (scaled) from now.
KeysUp keys_up_within_limit(const platform::shell::Shell& shell);
// Waits until no such key is down (at once where that cannot be told); an
// error when one still was at the deadline.
Result<void> wait_for_keys_up(platform::input::InputSystem& input, const KeysUp& keys);
// Whether such a key is down now.
bool keys_held(platform::input::InputSystem& input, const KeysUp& keys);

// An application late to fetch an earlier paste's text gets whatever the
// clipboard holds when it does: the next paste waits for that fetch (or the
// earlier paste's own end), at most its own kRestoreDelay + kFetchLimit.
// Call it holding the loan's turn, before the focus is read.
void wait_for_earlier_fetch(ClipboardLoan& loan, platform::shell::Shell& shell);

// The shell's clipboard text; none when it holds no text or cannot be read.
std::optional<std::string> read_clipboard_text(platform::shell::Shell& shell);

// A paste whose keys went out, with the texts to put back.
struct PendingRestore;
struct SentPaste {
    std::shared_ptr<ClipboardLoan> loan;
    std::shared_ptr<PendingRestore> restore;
};

// What one insertion's attempts at a paste hand on: the restores an attempt
// took over before a key sent it back to read the focus again. The fetches
// they still wait for are owed by the attempt whose keys go out.
struct PasteAttempts {
    std::vector<std::shared_ptr<PendingRestore>> taken_over;
};

// Writes the text, waits until the clipboard shows it (at most
// kConfirmAttempts reads) and, when no key of `keys` is down, has the main
// thread send the paste chord (waiting at most kMainThreadPasteLimit for it
// to begin). None when such a key is down by then: nothing was sent and the
// selections are as before; the focus the chord was chosen for may be gone
// once the key is up, so wait for the keys, read the focus again and call
// again with the same `attempts`. A chord that pastes PRIMARY gets
// the text there too. An error means no paste went out: the texts the
// selections held are back (or, where nobody knows what the main thread
// did, the text stays for the user), so typing may follow, by a focus read
// made after this call (its waits let the focus move). Once the chord's
// key went out the paste is made, whatever key failed after it. A restore
// an earlier paste left pending is taken over: the texts it would have put
// back are the ones this paste puts back, once the fetches still owed to
// both came (also when an attempt before this one took it over). A
// terminal's chord pastes the text as terminal_typing makes
// it, so no line break runs a line; a text of nothing but line breaks is
// not pasted. Call it holding the loan's turn, after wait_for_earlier_fetch.
Result<std::optional<SentPaste>> send_clipboard_paste(std::string_view text, platform::shell::Shell& shell,
                                                      std::shared_ptr<platform::input::InputSystem> input,
                                                      PasteChord chord, std::shared_ptr<ClipboardLoan> loan,
                                                      const KeysUp& keys, PasteAttempts& attempts);

// kRestoreDelay after the keys and once the application fetched the text
// (see kFetchLimit), puts back what the selections held before. An error
// when nobody fetched it: nothing landed. A later paste that takes the
// restore over ends the wait; the answer is then whether the text had been
// fetched by that moment.
Result<void> settle_clipboard_paste(platform::shell::Shell& shell, const SentPaste& sent);

// The waits and both steps, in the loan's turn (taken on the blocking pool);
// keys held past the limit, counted from the call, send nothing and leave
// the clipboard as it was. A paste step that starts after the
// limit passed sends nothing.
Result<void> inject_via_clipboard(std::string_view text, platform::shell::Shell& shell,
                                  std::shared_ptr<platform::input::InputSystem> input,
                                  PasteChord chord = PasteChord::ControlV,
                                  std::shared_ptr<ClipboardLoan> loan = nullptr);

// The clipboard for readers other than the insertions (the clipboard
// history): refused while an insertion has its text there, so that its
// text is neither fetched early nor taken for something the user copied.
Result<platform::shell::ClipboardText> read_clipboard_unless_lent(platform::shell::Shell& shell,
                                                                  const ClipboardLoan& loan);

// Types the text once the keys are up (wait_for_keys_up with `keys`; by
// default every modifier, from now); every line feed becomes a Return key.
// Into a terminal, where a Return would run the line, only text is typed
// (see terminal_typing).
Result<void> inject_via_keyboard(std::string_view text, platform::input::InputSystem& input,
                                 bool into_terminal = false, std::optional<KeysUp> keys = std::nullopt);

// The text as typed or pasted into a terminal: each run of line breaks and
// other control characters becomes one space, and none is left at either end.
std::string terminal_typing(std::string_view text);

}  // namespace talvo::injection
