#pragma once
// The bodies of the two commands with which the chat window answers a tool
// confirmation and stops the assistant's tool work.

#include <atomic>
#include <string>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "session/confirm.hpp"

namespace talvo {

// Hands `approved` to the confirmation waiting under `call_id` and takes its
// entry out. An id that is not pending (never asked, answered already, or
// past its time limit) changes nothing else.
runtime::Task<void> tool_confirm_response(std::string call_id, bool approved, PendingConfirmations pending);

// Wakes every task waiting on the abort notification right now (a running
// tool stops), then sets the flag that ends the streamed reply at its next
// chunk. Nothing is kept for waits that begin later.
void abort_tool_execution(runtime::Notify& abort_notify, std::atomic<bool>& abort_flag);

}  // namespace talvo
