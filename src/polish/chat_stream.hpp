#pragma once
// The assistant's streamed replies: the plain stream and the agent loop that
// lets the model call tools for up to ten rounds. New text goes to every
// window as "chat:delta" while it arrives; only the final text is returned.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "config/history.hpp"
#include "polish/chat_records.hpp"
#include "polish/client.hpp"
#include "polish/tool_runner.hpp"
#include "runtime/task.hpp"

namespace talvo {

namespace platform::shell {
class Shell;
}

inline constexpr const char* CHAT_SYSTEM_PROMPT =
    "你是一位知识渊博、回答简洁的助手。直接回答问题，不要废话，使用纯文本。";
extern const char* const AGENT_SYSTEM_PROMPT;

// One streamed request; returns the reply's text when "[DONE]" arrives or the
// body ends.
runtime::Task<Result<std::string>> chat_stream(const PolishClient& client,
                                               platform::shell::Shell& shell,
                                               std::vector<ChatTurn> history,
                                               std::optional<std::string> context_section,
                                               std::optional<std::string> memory_section,
                                               AbortFlag abort_flag);

// The agent loop: returns the text of the round that ended without tool
// calls. The client and the shell are borrowed for the whole call.
runtime::Task<Result<std::string>> chat_stream_with_tools(const PolishClient& client,
                                                          platform::shell::Shell& shell,
                                                          std::vector<ChatTurn> history,
                                                          std::vector<ToolDefinition> tools,
                                                          std::optional<std::string> context_section,
                                                          std::optional<std::string> memory_section,
                                                          AbortFlag abort_flag,
                                                          ToolRunner runner);

}  // namespace talvo
