#pragma once
// run_command: one command line run by /bin/sh in the user's environment,
// answered with what it printed once the shell has exited, however long that
// takes; a child it left in the background keeps running. The shell leads a
// process group of its own, which is killed when the call is abandoned (the
// user's abort) before the answer.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process/process.hpp"
#include "tools/tool.hpp"

namespace talvo {

// The answer carries at most this much of the output, then a marker.
inline constexpr std::size_t kCommandOutputMaxBytes = 8000;
// What is kept of each stream: a stream longer than this decodes to more
// than the answer can hold, and its first kCommandOutputMaxBytes + 1 decoded
// bytes come from these bytes alone (a sequence never spans more than 4).
inline constexpr std::size_t kCommandKeptBytes = kCommandOutputMaxBytes + 4;

struct ShellToolContext {
    std::shared_ptr<platform::process::Launcher> launcher;
    // The environment every command gets: the application's own.
    platform::process::Environment environment;
};

std::unique_ptr<Tool> make_run_command_tool(ShellToolContext context);

// The answer from the two streams (bytes as printed) and the exit code: the
// output, then "[stderr] " and the error output, or "Command exited with
// code N" when both are empty; cut at a character boundary to the limit.
std::string compose_command_output(std::string_view out, std::string_view err, int exit_code);

}  // namespace talvo
