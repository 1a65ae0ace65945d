#include "platform/process/fake_launcher.hpp"

#include <cerrno>

namespace talvo::platform::process {

void FakeLauncher::answer(std::vector<std::string> argv, ProcessOutput output) {
    std::lock_guard lock(m_);
    answers_[std::move(argv)].push_back(std::move(output));
}

void FakeLauncher::answer(std::vector<std::string> argv, int exit_code, std::string out, std::string err) {
    answer(std::move(argv), ProcessOutput{exit_code, std::move(out), std::move(err)});
}

void FakeLauncher::fail_start(std::vector<std::string> argv, std::string os_text) {
    std::lock_guard lock(m_);
    answers_[std::move(argv)].push_back(IoError::other(std::move(os_text)));
}

std::vector<FakeLauncher::Call> FakeLauncher::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

std::vector<std::vector<std::string>> FakeLauncher::argvs() const {
    std::lock_guard lock(m_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.argv);
    return out;
}

void FakeLauncher::clear_calls() {
    std::lock_guard lock(m_);
    calls_.clear();
}

Result<ProcessOutput> FakeLauncher::run(const std::vector<std::string>& argv, const Environment& environment) {
    std::lock_guard lock(m_);
    calls_.push_back({argv, environment});
    auto it = answers_.find(argv);
    if (it == answers_.end() || it->second.empty()) return IoError::from_errno(ENOENT);
    auto& queue = it->second;
    if (queue.size() == 1) return queue.front();
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
}

}  // namespace talvo::platform::process
