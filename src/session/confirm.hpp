#pragma once
// The rendezvous of a risky tool call with the user: the request goes to the
// windows, the answer comes back through the pending-confirmation map from
// the command task that the chat window's buttons call.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {

namespace platform::shell {
class Shell;
}

// Whose confirmation: the chat turn that asks and the model's call id. The
// id alone does not tell two turns apart, since services that number calls
// per reply ("functions.run_command:0") give it again in the next turn.
struct ConfirmationKey {
    std::uint64_t turn = 0;
    std::string call_id;

    auto operator<=>(const ConfirmationKey&) const = default;
};

// Key → where its answer goes (true: approved). The application state holds
// the one map; an entry is inserted by its confirmation and taken out by the
// answer or by the end of its wait.
using PendingConfirmationMap = std::map<ConfirmationKey, runtime::OneshotSender<bool>>;
using PendingConfirmations = std::shared_ptr<runtime::AsyncMutex<PendingConfirmationMap>>;

// How long the user has to answer before the call counts as refused.
inline constexpr std::chrono::seconds kToolConfirmLimit{30};

// Announces "tool:confirm_request" and waits for the answer at most
// kToolConfirmLimit (scaled by the runtime's time scale). True only when the
// user approved in time; a time-out or a request replaced under the same key
// sends "tool:confirm_timeout" and refuses. Both events carry the turn
// (`turn_id`) beside the call id. Never fails. An abort does not shorten the
// wait. The shell is borrowed for the whole call.
runtime::Task<bool> confirm_tool_call(platform::shell::Shell& shell, std::uint64_t turn, std::string call_id,
                                      std::string tool_name, std::string arguments_summary,
                                      PendingConfirmations pending);

}  // namespace talvo
