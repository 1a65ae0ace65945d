#pragma once
// The bodies of the two commands with which the chat window answers a tool
// confirmation and stops the assistant's tool work.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "polish/tool_runner.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "session/confirm.hpp"

namespace talvo {

// Hands `approved` to the confirmation of `call_id` in `turn` and takes its
// entry out. Without a turn the answer goes to the one confirmation waiting
// under that call id, and to none when several turns wait under it: an
// approval must reach the card it was given on. A key that is not pending
// (never asked, answered already, or past its time limit) changes nothing.
runtime::Task<void> tool_confirm_response(std::optional<std::uint64_t> turn, std::string call_id, bool approved,
                                          PendingConfirmations pending);

// Stops every chat turn under way, and none that begins later. `turns_flag`
// holds the abort flag each turn takes when it begins: a fresh one goes in
// its place, the one taken is set (the turns' streamed replies end at their
// next chunk, their calls neither ask nor run and nothing more is asked),
// then every task waiting on the abort notification right now is woken (a
// running tool stops). Nothing is kept for waits that begin later.
void abort_tool_execution(runtime::Notify& abort_notify, std::atomic<AbortFlag>& turns_flag);

}  // namespace talvo
