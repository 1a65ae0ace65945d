#include "lib/shell_clipboard.hpp"

#include "lib/app_handle.hpp"

namespace talvo::lib {

namespace {

IoError no_shell() { return IoError::other("the application's windows are not running"); }

}  // namespace

void ShellClipboard::attach(std::weak_ptr<AppHandle> app) {
    std::lock_guard lock(m_);
    app_ = std::move(app);
}

std::shared_ptr<AppHandle> ShellClipboard::app() const {
    std::lock_guard lock(m_);
    return app_.lock();
}

Result<std::optional<std::string>> ShellClipboard::read_text() {
    auto app = this->app();
    if (!app || !app->has_shell()) return no_shell();
    auto content = app->shell().read_clipboard();
    // What its owner marked secret (a password manager's copy) is no text
    // to hand on, as the clipboard history keeps none of it either.
    if (content) {
        if (content->secret) return std::optional<std::string>();
        return std::optional<std::string>(std::move(content->text));
    }
    if (content.error().detail() == kClipboardHoldsNoText) return std::optional<std::string>();
    return content.take_error();
}

Result<void> ShellClipboard::write_text(std::string_view text) {
    auto app = this->app();
    if (!app || !app->has_shell()) return no_shell();
    return app->shell().write_clipboard_text(text);
}

}  // namespace talvo::lib
