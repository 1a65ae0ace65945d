#pragma once
// A clipboard for tests: holds a text (or none), fails on request, and
// records every read and write in order.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.hpp"

namespace talvo::platform::clipboard {

class FakeClipboard final : public Clipboard {
public:
    Result<std::optional<std::string>> read_text() override;
    Result<void> write_text(std::string_view text) override;

    void set_text(std::optional<std::string> text);
    std::optional<std::string> text() const;
    // Every later call fails with this text (recorded all the same).
    void fail_with(std::optional<std::string> error);
    // "read", or "write:" followed by the text.
    std::vector<std::string> calls() const;

private:
    mutable std::mutex m_;
    std::optional<std::string> text_;
    std::optional<std::string> failure_;
    std::vector<std::string> calls_;
};

}  // namespace talvo::platform::clipboard
