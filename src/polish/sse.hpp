#pragma once
// Cuts a server-sent event stream into events as its bytes arrive. Lines may
// end in LF, CRLF or a lone CR, as the event-stream format allows; they are
// handed out ending in LF, and an event ends at an empty line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

class SseBuffer {
public:
    // An event still incomplete beyond this size is the server's fault.
    static constexpr std::size_t kMaxEventBytes = 8u << 20;

    void append(std::string_view data);
    // The next complete event without its closing empty line, or none until
    // more bytes arrive.
    std::optional<std::string> next_event();
    // Bytes kept for an event not yet complete.
    std::size_t pending_bytes() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t searched_ = 0;   // no event boundary before this offset
    bool after_cr_ = false;      // the last byte was a CR: a following LF belongs to it
};

}  // namespace talvo
