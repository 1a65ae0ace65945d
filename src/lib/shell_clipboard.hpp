#pragma once
// The agent's clipboard tools use the running shell's clipboard (the
// bridge's own in a browser, the desktop's CLIPBOARD on a display), the one
// text insertion uses too. It is reached through the application handle
// once a shell is attached. Text its owner marked secret reads as none.

#include <memory>
#include <mutex>

#include "platform/clipboard/clipboard.hpp"

namespace talvo::lib {

class AppHandle;

// What a shell answers when its clipboard holds no text: a read that gives
// an empty text rather than a failure.
inline constexpr std::string_view kClipboardHoldsNoText = "the clipboard holds no text";

class ShellClipboard final : public platform::clipboard::Clipboard {
public:
    void attach(std::weak_ptr<AppHandle> app);

    Result<std::optional<std::string>> read_text() override;
    Result<void> write_text(std::string_view text) override;

private:
    std::shared_ptr<AppHandle> app() const;

    mutable std::mutex m_;
    std::weak_ptr<AppHandle> app_;
};

}  // namespace talvo::lib
