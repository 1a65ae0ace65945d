#pragma once
// The desktop's clipboard (the CLIPBOARD selection) as text. Code outside
// src/platform sees only this header; the GTK implementation and the
// scriptable fake lie beside it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::platform::clipboard {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; none when it holds no text (it is empty, or
    // holds only a picture).
    virtual Result<std::optional<std::string>> read_text() = 0;
    // Makes the text the clipboard's content.
    virtual Result<void> write_text(std::string_view text) = 0;
};

// Queues a function to the thread that runs GTK's main loop; false when that
// thread is gone.
using MainThread = std::function<bool(std::function<void()>)>;

// How long a caller waits for the main thread, and through it for the
// clipboard's owner: a busy main loop or an owner that never answers must
// not hold a tool call for long.
inline constexpr std::chrono::milliseconds kClipboardWait{3000};

// The clipboard through GTK. Every GTK call runs on the main thread handed
// over here, where GTK must have opened its display; callers on any other
// thread wait at most `wait`. Without a display every call fails.
std::shared_ptr<Clipboard> make_gtk_clipboard(MainThread main_thread,
                                              std::chrono::milliseconds wait = kClipboardWait);

}  // namespace talvo::platform::clipboard
