#pragma once
// inject_text: puts the final text into the focused application, reports
// the outcome to every window, returns the session to Idle and, after a
// success, starts the correction monitor.

#include <memory>
#include <string>

#include "config/commands.hpp"
#include "injection/result.hpp"
#include "injection/services.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::platform::shell {
class Shell;
}

namespace talvo::injection {

using namespace std::chrono_literals;

// Long enough for the application to handle the paste before its field is
// read again.
inline constexpr std::chrono::milliseconds kPostCheckDelay = 150ms;

// Never fails: every outcome is a result. `services` must carry an input
// system and a focus probe.
runtime::Task<InjectionResult> inject_text(session::SessionManager session, platform::shell::Shell& shell,
                                           InjectionServices services, std::string text);

// The command's answer: the result as JSON.
runtime::Task<CommandAnswer> inject_text_command(session::SessionManager session, platform::shell::Shell& shell,
                                                 InjectionServices services, std::string text);

}  // namespace talvo::injection
