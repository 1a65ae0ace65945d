#include "platform/opener/fake_opener.hpp"

namespace talvo::platform::opener {

Result<void> FakeOpener::open(const std::string& target) {
    std::lock_guard lock(m_);
    opened_.push_back(target);
    if (failure_) return IoError::other(*failure_);
    return {};
}

void FakeOpener::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    failure_ = std::move(text);
}

std::vector<std::string> FakeOpener::opened() const {
    std::lock_guard lock(m_);
    return opened_;
}

}  // namespace talvo::platform::opener
