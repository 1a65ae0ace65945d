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

void FakeLauncher::add_program(std::string name, std::string path) {
    std::lock_guard lock(m_);
    programs_[std::move(name)] = std::move(path);
}

Result<ProcessOutput> FakeLauncher::run(const std::vector<std::string>& argv, const Environment& environment) {
    std::lock_guard lock(m_);
    calls_.push_back({argv, environment, std::nullopt, false});
    return next_answer(argv);
}

Result<ProcessOutput> FakeLauncher::run_with(const std::vector<std::string>& argv, const Environment& environment,
                                             const RunOptions& options) {
    std::lock_guard lock(m_);
    calls_.push_back({argv, environment, options.working_dir, false});
    if (options.cancellation && options.cancellation->cancelled()) return IoError::from_errno(ECANCELED);
    auto answer = next_answer(argv);
    if (answer) {
        if (answer->out.size() > options.keep_bytes) answer->out.resize(options.keep_bytes);
        if (answer->err.size() > options.keep_bytes) answer->err.resize(options.keep_bytes);
    }
    return answer;
}

Result<void> FakeLauncher::start_detached(const std::vector<std::string>& argv, const Environment& environment) {
    std::lock_guard lock(m_);
    calls_.push_back({argv, environment, std::nullopt, true});
    auto it = answers_.find(argv);
    if (it != answers_.end() && !it->second.empty() && !it->second.front().ok()) {
        AppError failure = it->second.front().error();
        if (it->second.size() > 1) it->second.pop_front();
        return failure;
    }
    return {};
}

Result<std::string> FakeLauncher::find_program(const std::string& name, const Environment&) {
    std::lock_guard lock(m_);
    auto it = programs_.find(name);
    if (it == programs_.end()) return IoError::from_errno(ENOENT);
    return it->second;
}

Result<ProcessOutput> FakeLauncher::next_answer(const std::vector<std::string>& argv) {
    auto it = answers_.find(argv);
    if (it == answers_.end() || it->second.empty()) return IoError::from_errno(ENOENT);
    auto& queue = it->second;
    if (queue.size() == 1) return queue.front();
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
}

}  // namespace talvo::platform::process
