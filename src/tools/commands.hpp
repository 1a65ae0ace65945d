#pragma once
// The bodies of the two commands with which the chat window answers a tool
// confirmation and stops the assistant's tool work.

#include <atomic>
#include <string>

#include "polish/tool_runner.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "session/confirm.hpp"

namespace talvo {

// Hands `approved` to the confirmation whose request id the answer names
// and takes its entry out. An id that is not pending (never asked,
// answered already, or past its time limit) changes nothing: an approval
// reaches only the card it was given on.
runtime::Task<void> tool_confirm_response(std::string request_id, bool approved, PendingConfirmations pending);

// Stops every chat turn under way, and none that begins later. `turns_flag`
// holds the abort flag each turn takes when it begins: a fresh one goes in
// its place, the one taken is set (the turns' streamed replies end at their
// next chunk, their calls neither ask nor run and nothing more is asked),
// then every task waiting on the abort notification right now is woken (a
// running tool stops). Nothing is kept for waits that begin later.
void abort_tool_execution(runtime::Notify& abort_notify, std::atomic<AbortFlag>& turns_flag);

}  // namespace talvo
