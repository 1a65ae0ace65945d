#pragma once
// The executable's start-up: logging first, then the desktop shell with its
// plug-ins, the setup hook and the command handler, the generated context
// built on a thread of its own, and the event loop on the main thread.

#include <cstddef>
#include <functional>

#include "platform/shell/shell.hpp"

namespace talvo::lib {

// The generated context is one very large value: it is built on a thread
// with this much stack, never on the main thread.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// Exit status of a start-up that cannot go on (the context failed, the setup
// hook failed, the application could not be built).
inline constexpr int kFatalExitStatus = 101;

// What the rest of the program hands to start-up.
struct StartupParts {
    platform::shell::SetupHook setup;                          // app_setup
    platform::shell::CommandHandler commands;                  // invoke_handler
    std::function<platform::shell::Context()> build_context;  // build_generated_context
    // With the built application's shell, before its event loop runs.
    std::function<void(platform::shell::Shell&)> on_built;
    // After the event loop has ended, while the application still exists,
    // with the exit status the loop ended with.
    std::function<void(int exit_status)> on_ended;
};

// The run-event handler: records an exit request in EXIT_REQUESTED; never
// prevents the exit.
void on_run_event(platform::shell::Shell& shell, platform::shell::RunEvent event);

// Runs `fn` on a new thread with `stack_bytes` of stack and waits for it.
// False when such a thread cannot be created.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// Everything after logging: the plug-ins in order, the hooks, the context on
// its thread, the application, the event loop. Answers the exit status.
int run_shell(platform::shell::Builder& builder, StartupParts parts);

// The whole start-up, with logging from the process environment and this
// build's shell. The command line is not read.
int run(StartupParts parts);
// The same with the shell `builder` makes (this build's own when null).
int run(StartupParts parts, std::unique_ptr<platform::shell::Builder> builder);

}  // namespace talvo::lib
