#pragma once
// Drives the fake `lark-cli` program from a test: writes its scenario, puts
// the program where the runner looks (the managed copy, a PATH folder, npm's
// user folder), and reads back the argument vectors it was run with.

#include <filesystem>
#include <string>
#include <vector>

namespace talvo::testing {

struct FakeToolAnswer {
    int exit = 0;
    std::string out;
    std::string err;
    int delay_ms = 0;
    // A child of the tool keeps its output open this long after it exits.
    int linger_ms = 0;
    // Where the tool notes its process group, which that child shares.
    std::filesystem::path linger_group_file;
};

struct FakeToolCall {
    std::string argv0;
    std::vector<std::string> args;
};

class FakeLarkTool {
public:
    // Keeps its scenario and call log in `dir` (created). Until a test's
    // own rule says otherwise, `--version` answers exit 0. Without the log
    // (benchmarks) every rule gives its first answer.
    explicit FakeLarkTool(std::filesystem::path dir, bool log_calls = true);

    // Runs whose arguments are exactly `args`, or begin with `prefix`, get
    // these answers in turn (the last one repeats). Earlier rules win.
    void on(std::vector<std::string> args, std::vector<FakeToolAnswer> answers);
    void on_prefix(std::vector<std::string> prefix, std::vector<FakeToolAnswer> answers);

    // The program at `file` (folders created), as a link to the built one.
    void place(const std::filesystem::path& file) const;

    // "FAKE_LARK_CLI_SCENARIO=…", for the tool's environment.
    std::string environment_entry() const;
    const std::filesystem::path& scenario_path() const { return scenario_; }

    std::vector<FakeToolCall> calls() const;
    // The arguments of the runs other than `--version` probes.
    std::vector<std::vector<std::string>> tool_runs() const;

    // The built program.
    static std::filesystem::path program();

private:
    void save() const;

    std::filesystem::path scenario_;
    std::filesystem::path log_;
    bool log_calls_ = true;
    std::vector<std::string> rules_;  // JSON texts
};

}  // namespace talvo::testing
