#pragma once
// What the agent loop hands one round's tool calls to, and what it gets back.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "polish/chat_records.hpp"
#include "runtime/task.hpp"

namespace talvo {

// The outcome of one executed tool call.
struct ToolExecutionResult {
    std::string call_id;
    std::string output;  // the tool's output or an error text
    bool success = false;

    bool operator==(const ToolExecutionResult&) const = default;
};

// One chat turn's abort: set once the user stopped the turn, never cleared.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Runs one round's tool calls; one result per executed call, in call order.
// It may return fewer results than calls and never fails.
using ToolRunner = std::function<runtime::Task<std::vector<ToolExecutionResult>>(std::vector<ToolCall> calls)>;

}  // namespace talvo
