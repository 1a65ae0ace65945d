#pragma once
// Runs one round's tool calls for the agent loop: announces them, asks the
// user's confirmation where a tool requires it, runs them one after another
// with an abort racing each execution, and announces the results.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "polish/chat_records.hpp"
#include "polish/tool_runner.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "session/confirm.hpp"

namespace talvo {

namespace platform::shell {
class Shell;
}
class ToolRegistry;

// Asks the user about one call: (call id, tool name, argument summary);
// yields true for approved.
using ConfirmToolCall =
    std::function<runtime::Task<bool>(std::string call_id, std::string tool_name, std::string arguments_summary)>;

// One call: looked up, its arguments parsed, confirmed when its tool requires
// it, then run until it ends or the abort notification fires. A missing
// registry knows no tools.
runtime::Task<ToolExecutionResult> execute_tool_call(std::shared_ptr<const ToolRegistry> registry,
                                                     std::shared_ptr<runtime::Notify> abort_notify, ToolCall call,
                                                     ConfirmToolCall confirm);

// The calls in order, one at a time; stops after a call that was aborted, so
// the later calls get no result.
runtime::Task<std::vector<ToolExecutionResult>> execute_tool_calls(std::shared_ptr<const ToolRegistry> registry,
                                                                   std::shared_ptr<runtime::Notify> abort_notify,
                                                                   std::vector<ToolCall> calls,
                                                                   ConfirmToolCall confirm);

// The chat turn's runner: "tool:executing" for every call before the first
// runs, "tool:result" for every result after the last has finished, and
// confirm_tool_call as the confirmation. The shell must outlive the runner.
ToolRunner chat_tool_runner(platform::shell::Shell& shell, std::shared_ptr<const ToolRegistry> registry,
                            PendingConfirmations pending, std::shared_ptr<runtime::Notify> abort_notify);

}  // namespace talvo
