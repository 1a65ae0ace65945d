#pragma once
// Running a program to its end: an argument vector in (never a shell
// string), the exit code and both output streams out, or the operating
// system's text when the program cannot be started at all. Code outside
// src/platform sees only this header; the Linux launcher and the scriptable
// fake for tests lie beside it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace talvo::platform::process {

// The environment a child gets, as "NAME=value" entries. Bare program names
// are looked up along its PATH. Tests build their own; only the executable's
// start-up copies the process's.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    static Environment from_process();

    // The value of the first entry with this name, if any.
    std::optional<std::string> get(std::string_view name) const;
    // Replaces the entry with this name, or adds one.
    void set(std::string_view name, std::string_view value);
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

struct ProcessOutput {
    // The exit status; -1 when a signal ended the child.
    int exit_code = 0;
    // Both streams as written, bytes unchanged.
    std::string out;
    std::string err;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Runs argv[0] with these arguments and the environment, input empty,
    // and waits for its end without a time limit. argv[0] is a path when it
    // holds a "/", otherwise a name looked up along the environment's PATH.
    // A program that cannot be started fails with "{text} (os error {n})";
    // one that starts and fails answers its exit code (127 included).
    virtual Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& environment) = 0;
};

// Children start in a session of their own, so no terminal signal of ours
// reaches them, with no signal blocked and SIGPIPE at its default.
std::shared_ptr<Launcher> make_linux_launcher();

}  // namespace talvo::platform::process
