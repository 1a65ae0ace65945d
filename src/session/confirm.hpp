#pragma once
// The rendezvous of a risky tool call with the user: the request goes to the
// windows, the answer comes back through the pending-confirmation map from
// the command task that the chat window's buttons call.

#include <chrono>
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

// Request id → where its answer goes (true: approved). The id is made here
// for each request, never by the model: its call ids repeat (services that
// number calls per reply give "functions.run_command:0" again, and a reply
// may give one id twice), so an answer in flight to a card that has timed
// out can never reach the card shown after it. The application state holds
// the one map; an entry is inserted by its confirmation and taken out by
// the answer or by the end of its wait.
using PendingConfirmationMap = std::map<std::string, runtime::OneshotSender<bool>>;
using PendingConfirmations = std::shared_ptr<runtime::AsyncMutex<PendingConfirmationMap>>;

// How long the user has to answer before the call counts as refused.
inline constexpr std::chrono::seconds kToolConfirmLimit{30};

// Announces "tool:confirm_request" with a request id of its own
// (`request_id`) and waits for the answer naming it, at most
// kToolConfirmLimit (scaled by the runtime's time scale). True only when
// the user approved in time; a time-out sends "tool:confirm_timeout" with
// the same request id and refuses. Both events carry the turn (`turn_id`)
// and the model's call id as well; the request carries `reason`, why a tool
// that runs without a card asks this time, when there is one. Never fails.
// An abort does not shorten the wait. The shell is borrowed for the whole
// call.
runtime::Task<bool> confirm_tool_call(platform::shell::Shell& shell, std::uint64_t turn, std::string call_id,
                                      std::string tool_name, std::string arguments_summary,
                                      PendingConfirmations pending, std::string reason = {});

}  // namespace talvo
