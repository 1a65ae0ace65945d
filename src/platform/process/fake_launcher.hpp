#pragma once
// A launcher for tests that starts nothing: each argument vector gets the
// answers scripted for it, one per call, the last one repeating; a vector
// without answers cannot be started ("No such file or directory"). Every
// call is recorded with the environment it carried.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace talvo::platform::process {

class FakeLauncher final : public Launcher {
public:
    struct Call {
        std::vector<std::string> argv;
        Environment environment;
    };

    // The next call with exactly this vector finishes with this outcome.
    void answer(std::vector<std::string> argv, ProcessOutput output);
    // Shorthand: exit code and standard output.
    void answer(std::vector<std::string> argv, int exit_code, std::string out, std::string err = {});
    // The next call with exactly this vector cannot be started.
    void fail_start(std::vector<std::string> argv, std::string os_text);

    std::vector<Call> calls() const;
    std::vector<std::vector<std::string>> argvs() const;
    void clear_calls();

    Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& environment) override;

private:
    mutable std::mutex m_;
    std::map<std::vector<std::string>, std::deque<Result<ProcessOutput>>> answers_;
    std::vector<Call> calls_;
};

}  // namespace talvo::platform::process
