#pragma once
// Launchers for the tests of the fan-out: one passes every run on to
// another launcher and keeps its start and end times, counting how many
// message reads run at the same moment (reads named in `slow` are held back
// for their delay before they start); one throws at every run, as a broken
// blocking job would.

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"

namespace talvo::feishu::testing {

class MarkingLauncher final : public platform::process::Launcher {
public:
    using Clock = std::chrono::steady_clock;
    struct Run {
        std::vector<std::string> argv;
        Clock::time_point start, end;
    };

    explicit MarkingLauncher(std::shared_ptr<platform::process::Launcher> inner) : inner_(std::move(inner)) {}

    Result<platform::process::ProcessOutput> run(const std::vector<std::string>& argv,
                                                 const platform::process::Environment& env) override {
        return run_with(argv, env, {});
    }
    Result<platform::process::ProcessOutput> run_with(const std::vector<std::string>& argv,
                                                      const platform::process::Environment& env,
                                                      const platform::process::RunOptions& options) override {
        const bool read = is_read(argv);
        std::chrono::milliseconds hold{0};
        {
            std::lock_guard lock(m_);
            if (read) {
                most_ = std::max(most_, ++now_);
                if (auto it = slow_.find(argv); it != slow_.end()) hold = it->second;
            }
        }
        const auto start = Clock::now();
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        auto out = inner_->run_with(argv, env, options);
        std::lock_guard lock(m_);
        if (read) --now_;
        runs_.push_back({argv, start, Clock::now()});
        return out;
    }

    void slow(std::vector<std::string> argv, std::chrono::milliseconds delay) {
        std::lock_guard lock(m_);
        slow_[std::move(argv)] = delay;
    }

    // Finished runs, in the order they ended.
    std::vector<Run> runs() const {
        std::lock_guard lock(m_);
        return runs_;
    }
    int most_reads_at_once() const {
        std::lock_guard lock(m_);
        return most_;
    }
    int reads_running() const {
        std::lock_guard lock(m_);
        return now_;
    }

    // A message read: `… api GET /open-apis/im/v1/messages …`.
    static bool is_read(const std::vector<std::string>& argv) {
        return argv.size() > 3 && argv[1] == "api" && argv[3] == "/open-apis/im/v1/messages";
    }
    static bool is_chat_list(const std::vector<std::string>& argv) {
        return argv.size() > 3 && argv[1] == "api" && argv[3] == "/open-apis/im/v1/chats";
    }

private:
    std::shared_ptr<platform::process::Launcher> inner_;
    mutable std::mutex m_;
    std::map<std::vector<std::string>, std::chrono::milliseconds> slow_;
    std::vector<Run> runs_;
    int now_ = 0;
    int most_ = 0;
};

class ThrowingLauncher final : public platform::process::Launcher {
public:
    Result<platform::process::ProcessOutput> run(const std::vector<std::string>&,
                                                 const platform::process::Environment&) override {
        throw std::runtime_error("launcher broke");
    }
    Result<platform::process::ProcessOutput> run_with(const std::vector<std::string>& argv,
                                                      const platform::process::Environment& env,
                                                      const platform::process::RunOptions&) override {
        return run(argv, env);
    }
};

}  // namespace talvo::feishu::testing
