#include "platform/clipboard/fake_clipboard.hpp"

namespace talvo::platform::clipboard {

Result<std::optional<std::string>> FakeClipboard::read_text() {
    std::lock_guard lock(m_);
    calls_.push_back("read");
    if (failure_) return IoError::other(*failure_);
    return text_;
}

Result<void> FakeClipboard::write_text(std::string_view text) {
    std::lock_guard lock(m_);
    calls_.push_back("write:" + std::string(text));
    if (failure_) return IoError::other(*failure_);
    text_ = std::string(text);
    return {};
}

void FakeClipboard::set_text(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    text_ = std::move(text);
}

std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard lock(m_);
    return text_;
}

void FakeClipboard::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(m_);
    failure_ = std::move(error);
}

std::vector<std::string> FakeClipboard::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

}  // namespace talvo::platform::clipboard
