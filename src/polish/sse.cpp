#include "polish/sse.hpp"

namespace talvo {

void SseBuffer::append(std::string_view data) {
    buffer_.reserve(buffer_.size() + data.size());
    for (const char c : data) {
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        buffer_ += after_cr_ ? '\n' : c;
    }
}

std::optional<std::string> SseBuffer::next_event() {
    const std::size_t from = searched_ > 0 ? searched_ - 1 : 0;
    const std::size_t at = buffer_.find("\n\n", from);
    if (at == std::string::npos) {
        searched_ = buffer_.size();
        return std::nullopt;
    }
    std::string event = buffer_.substr(0, at);
    buffer_.erase(0, at + 2);
    searched_ = 0;
    return event;
}

}  // namespace talvo
