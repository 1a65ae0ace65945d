#pragma once
// An opener for tests: records every target in order and fails on request.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener/opener.hpp"

namespace talvo::platform::opener {

class FakeOpener final : public Opener {
public:
    Result<void> open(const std::string& target) override;

    // Every later open fails with this text (recorded all the same).
    void fail_with(std::optional<std::string> text);
    std::vector<std::string> opened() const;

private:
    mutable std::mutex m_;
    std::vector<std::string> opened_;
    std::optional<std::string> failure_;
};

}  // namespace talvo::platform::opener
