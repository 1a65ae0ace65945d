#pragma once
// A launcher for tests that starts nothing: each argument vector gets the
// answers scripted for it, one per call, the last one repeating; a vector
// without answers cannot be started ("No such file or directory"). Every
// call is recorded with the environment it carried.
//
// Detached starts succeed unless a start failure is scripted for their
// vector; find_program knows only the programs it was given.

#include <deque>
#include <map>
#include <optional>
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
        // run_with's working folder.
        std::optional<std::string> working_dir;
        bool detached = false;
    };

    // The next call with exactly this vector finishes with this outcome.
    void answer(std::vector<std::string> argv, ProcessOutput output);
    // Shorthand: exit code and standard output.
    void answer(std::vector<std::string> argv, int exit_code, std::string out, std::string err = {});
    // The next call with exactly this vector cannot be started.
    void fail_start(std::vector<std::string> argv, std::string os_text);

    // find_program answers `path` for `name`.
    void add_program(std::string name, std::string path);

    std::vector<Call> calls() const;
    std::vector<std::vector<std::string>> argvs() const;
    void clear_calls();

    Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& environment) override;
    // Keeps at most keep_bytes of each scripted stream; a cancelled run fails
    // with ECANCELED before it is answered.
    Result<ProcessOutput> run_with(const std::vector<std::string>& argv, const Environment& environment,
                                   const RunOptions& options) override;
    Result<void> start_detached(const std::vector<std::string>& argv, const Environment& environment) override;
    Result<std::string> find_program(const std::string& name, const Environment& environment) override;

private:
    Result<ProcessOutput> next_answer(const std::vector<std::string>& argv);

    mutable std::mutex m_;
    std::map<std::vector<std::string>, std::deque<Result<ProcessOutput>>> answers_;
    std::map<std::string, std::string> programs_;
    std::vector<Call> calls_;
};

}  // namespace talvo::platform::process
