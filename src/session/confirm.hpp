#pragma once
// The rendezvous of a risky tool call with the user: the request goes to the
// windows, the answer comes back through the pending-confirmation map from
// the command task that the chat window's buttons call.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {

namespace platform::shell {
class Shell;
}

// Call id → where its answer goes (true: approved). The application state
// holds the one map; entries are inserted by the confirmation and taken out
// by the answer.
using PendingConfirmations =
    std::shared_ptr<runtime::AsyncMutex<std::unordered_map<std::string, runtime::OneshotSender<bool>>>>;

// How long the user has to answer before the call counts as refused.
inline constexpr std::chrono::seconds kToolConfirmLimit{30};

// Announces "tool:confirm_request" and waits for the answer at most
// kToolConfirmLimit (scaled by the runtime's time scale). True only when the
// user approved in time; a time-out or a request replaced under the same id
// sends "tool:confirm_timeout" and refuses. Never fails. An abort does not
// shorten the wait. The shell is borrowed for the whole call.
runtime::Task<bool> confirm_tool_call(platform::shell::Shell& shell, std::string call_id, std::string tool_name,
                                      std::string arguments_summary, PendingConfirmations pending);

}  // namespace talvo
