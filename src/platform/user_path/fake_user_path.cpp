/*
 * Keeps the added programs in memory behind one mutex. Both operations record the call first, then
 * fail if a failure is set, and only then change the set, so a failed call shows in calls() but
 * leaves programs() and writes() as they were.
 */
#include "platform/user_path/fake_user_path.hpp"

namespace talvo::platform::user_path {

void FakeUserPath::fail_add(std::optional<std::string> detail) {
    std::lock_guard lock(m_);
    add_failure_ = std::move(detail);
}

void FakeUserPath::fail_remove(std::optional<std::string> detail) {
    std::lock_guard lock(m_);
    remove_failure_ = std::move(detail);
}

std::set<std::filesystem::path> FakeUserPath::programs() const {
    std::lock_guard lock(m_);
    return programs_;
}

int FakeUserPath::writes() const {
    std::lock_guard lock(m_);
    return writes_;
}

std::vector<FakeUserPath::Call> FakeUserPath::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

Result<void> FakeUserPath::add(const std::filesystem::path& program) {
    std::lock_guard lock(m_);
    calls_.push_back({Call::Kind::Add, program});
    if (add_failure_) return AppError::feishu(*add_failure_);
    // insert() tells whether the path was new: adding one program twice gives two calls but one
    // write.
    if (programs_.insert(program).second) ++writes_;
    return {};
}

Result<void> FakeUserPath::remove(const std::filesystem::path& program) {
    std::lock_guard lock(m_);
    calls_.push_back({Call::Kind::Remove, program});
    if (remove_failure_) return AppError::feishu(*remove_failure_);
    if (programs_.erase(program) > 0) ++writes_;
    return {};
}

}  // namespace talvo::platform::user_path
