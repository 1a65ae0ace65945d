#pragma once
// The desktop's CLIPBOARD (or PRIMARY) through GTK with what password
// managers add: a read tells whether the owner marked its text secret, and a write can mark
// it so again (restoring a saved secret keeps its mark).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace talvo::platform::clipboard {

// The target a password manager offers beside a secret; its content holds
// "secret".
inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";

struct ClipboardContent {
    std::optional<std::string> text;  // none: no text (empty, or a picture only)
    bool secret = false;
    bool operator==(const ClipboardContent&) const = default;
};

class DesktopClipboard {
public:
    virtual ~DesktopClipboard() = default;
    virtual Result<ClipboardContent> read() = 0;
    // Offers the text targets, and with `secret` the password manager's hint.
    virtual Result<void> write(std::string_view text, bool secret) = 0;
    // How many times another client fetched a text this clipboard offered
    // (this process's own reads do not count): an application that pastes
    // fetches it when it handles the keys, which a busy one does late.
    virtual std::uint64_t texts_served() const = 0;
    // Whether the text this clipboard last offered is still served by this
    // process: false once another client took the selection (or none was
    // offered).
    virtual bool offer_held() const { return false; }
    // How many times the selection changed owner since this clipboard
    // started watching; none where the display cannot tell.
    virtual std::optional<std::uint64_t> owner_changes() const { return std::nullopt; }
};

// The X selection it stands for: CLIPBOARD, or PRIMARY (the last selected
// text).
enum class Selection { Clipboard, Primary };

// Every GTK call runs on GTK's main thread: handed over through
// `main_thread` from other threads (waiting at most `wait`), or made in
// place when `on_main_thread` says the caller is there, iterating the main
// context until the owner answers (at most `wait` too).
std::shared_ptr<DesktopClipboard> make_gtk_desktop_clipboard(MainThread main_thread,
                                                              std::function<bool()> on_main_thread,
                                                              std::chrono::milliseconds wait = kClipboardWait,
                                                              Selection selection = Selection::Clipboard);

}  // namespace talvo::platform::clipboard
