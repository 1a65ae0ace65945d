#pragma once
// Runs one round's tool calls for the agent loop: announces them, asks the
// user's confirmation where a tool requires it or where a call would send
// off the machine what a local tool or the context gave the conversation,
// runs them one after another with an abort racing each execution, and
// announces the results.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "polish/chat_records.hpp"
#include "polish/tool_runner.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "session/confirm.hpp"
#include "tools/local_text.hpp"

namespace talvo {

namespace platform::shell {
class Shell;
}
class ToolRegistry;

// Asks the user about one call: (call id, tool name, argument summary, why
// it asks when its tool runs without a card, else empty); yields true for
// approved.
using ConfirmToolCall = std::function<runtime::Task<bool>(std::string call_id, std::string tool_name,
                                                          std::string arguments_summary, std::string reason)>;

// The most a call's arguments text may hold: a longer one is refused before
// anything looks at it, whatever the tool.
inline constexpr std::size_t kLongestArgumentsBytes = 256 * 1024;

// One call: looked up, its arguments parsed, confirmed when its tool requires
// it or when it sends out arguments from a conversation that `local_texts`
// says holds text from the machine, then run until it ends or the abort
// notification fires; what a local tool answers is kept in `local_texts`. Once the turn's `aborted` flag is set the call
// neither asks nor runs (an approval given after the abort included) and
// answers as aborted. A missing registry knows no tools; missing texts keep
// nothing; a missing flag is never set.
runtime::Task<ToolExecutionResult> execute_tool_call(std::shared_ptr<const ToolRegistry> registry,
                                                     std::shared_ptr<runtime::Notify> abort_notify, ToolCall call,
                                                     ConfirmToolCall confirm, LocalTexts local_texts = nullptr,
                                                     AbortFlag aborted = nullptr);

// The calls in order, one at a time; stops after a call that was aborted, so
// the later calls get no result.
runtime::Task<std::vector<ToolExecutionResult>> execute_tool_calls(std::shared_ptr<const ToolRegistry> registry,
                                                                   std::shared_ptr<runtime::Notify> abort_notify,
                                                                   std::vector<ToolCall> calls,
                                                                   ConfirmToolCall confirm,
                                                                   LocalTexts local_texts = nullptr,
                                                                   AbortFlag aborted = nullptr);

// The chat turn's runner: "tool:executing" for every call before the first
// runs, "tool:result" for every result after the last has finished, and
// confirm_tool_call under `turn` as the confirmation, the conversation's
// texts from the machine and the turn's abort flag. The shell must outlive
// the runner.
ToolRunner chat_tool_runner(platform::shell::Shell& shell, std::shared_ptr<const ToolRegistry> registry,
                            std::uint64_t turn, PendingConfirmations pending,
                            std::shared_ptr<runtime::Notify> abort_notify, LocalTexts local_texts = nullptr,
                            AbortFlag aborted = nullptr);

}  // namespace talvo
