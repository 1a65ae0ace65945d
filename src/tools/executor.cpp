#include "tools/executor.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/json_value.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/channel.hpp"
#include "tools/local_text.hpp"
#include "tools/summary.hpp"
#include "tools/tool.hpp"

namespace talvo {
namespace {

constexpr const char* kUserAborted = "User aborted";

// Whichever ends a running call first: the tool (its outcome) or the abort
// notification (no outcome).
struct Ending {
    std::optional<ToolOutcome> outcome;
};

// The execution's own task. It owns the tool and the arguments, so it can
// outlive the call that started it (an abort stops waiting for it at once)
// without reaching anything of that call.
runtime::Task<void> run_tool(std::shared_ptr<const Tool> tool, json::Value args, runtime::Sender<Ending> report) {
    Ending ending;
    try {
        ending.outcome = co_await tool->execute(std::move(args));
    } catch (const std::exception& e) {
        // Tools report failures as texts; one that throws still gets an
        // answer instead of leaving the call waiting for ever.
        ending.outcome = ToolOutcome::failure(e.what());
    } catch (...) {
        ending.outcome = ToolOutcome::failure("unknown error");
    }
    report.try_send(ending);  // nobody listens any more after an abort
}

runtime::Task<void> watch_abort(runtime::Notify::Waiter waiter, runtime::Sender<Ending> report) {
    co_await waiter.wait();
    report.try_send(Ending{});
}

// Stops the execution's tasks however the execution ends, the caller's own
// cancellation included. Stopping a task that has ended does nothing.
struct StopOnExit {
    std::optional<runtime::JoinHandle<void>> watcher;
    runtime::JoinHandle<void> tool;
    ~StopOnExit() {
        if (watcher) watcher->abort();
        if (tool.valid()) tool.abort();
    }
};

// Runs the tool until it ends or the abort notification fires; none when the
// abort came first or the turn was stopped already. The aborted tool is
// cancelled at its current wait and not waited for. When both come at once,
// whichever reported first counts.
runtime::Task<std::optional<ToolOutcome>> run_until_aborted(std::shared_ptr<const Tool> tool, json::Value args,
                                                           std::shared_ptr<runtime::Notify> abort_notify,
                                                           AbortFlag aborted) {
    auto [report, first] = runtime::channel<Ending>(2);
    StopOnExit running;
    if (abort_notify) {
        // The place in line is taken as the execution starts and before the
        // tool can run on another worker: an abort while the tool runs is
        // never missed.
        runtime::Notify::Waiter waiter = abort_notify->waiter();
        running.watcher = runtime::spawn(watch_abort(std::move(waiter), report));
    }
    // Read once in line: an abort sets the flag before it notifies, so one
    // given earlier (while a card waited, or just now) is seen here.
    if (aborted && aborted->load()) co_return std::nullopt;
    running.tool = runtime::spawn(run_tool(std::move(tool), std::move(args), std::move(report)));
    std::optional<Ending> ending = co_await first.recv();
    if (!ending || !ending->outcome) co_return std::nullopt;  // the abort came first
    if (running.watcher) {
        // Its place in the notification's line goes with it; leave nothing
        // waiting behind a finished call.
        running.watcher->abort();
        (void)co_await running.watcher->join();
    }
    co_return std::move(ending->outcome);
}

void emit(platform::shell::Shell& shell, const char* event, const json::Value& payload) {
    (void)shell.emit(event, json::to_compact(payload));  // a window that misses it changes nothing here
}

runtime::Task<std::vector<ToolExecutionResult>> run_round(platform::shell::Shell* shell,
                                                          std::shared_ptr<const ToolRegistry> registry,
                                                          std::uint64_t turn, PendingConfirmations pending,
                                                          std::shared_ptr<runtime::Notify> abort_notify,
                                                          LocalTexts local_texts, AbortFlag aborted,
                                                          std::vector<ToolCall> calls) {
    for (const ToolCall& call : calls) {
        json::Value executing = json::Value::object();
        executing["call_id"] = call.id;
        executing["tool_name"] = call.function.name;
        emit(*shell, "tool:executing", executing);
    }

    ConfirmToolCall confirm = [shell, turn, pending](std::string call_id, std::string tool_name,
                                                     std::string summary, std::string reason) {
        return confirm_tool_call(*shell, turn, std::move(call_id), std::move(tool_name), std::move(summary), pending,
                                 std::move(reason));
    };
    std::vector<ToolExecutionResult> results =
        co_await execute_tool_calls(std::move(registry), std::move(abort_notify), calls, std::move(confirm),
                                    std::move(local_texts), std::move(aborted));

    for (const ToolExecutionResult& r : results) {
        auto named = std::find_if(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == r.call_id; });
        json::Value result = json::Value::object();
        result["tool_name"] = named != calls.end() ? named->function.name : std::string("unknown");
        result["tool_call_id"] = r.call_id;
        result["success"] = r.success;
        result["output"] = r.output;
        emit(*shell, "tool:result", result);
    }
    co_return results;
}

}  // namespace

runtime::Task<ToolExecutionResult> execute_tool_call(std::shared_ptr<const ToolRegistry> registry,
                                                     std::shared_ptr<runtime::Notify> abort_notify, ToolCall call,
                                                     ConfirmToolCall confirm, LocalTexts local_texts,
                                                     AbortFlag aborted) {
    auto failed = [&call](std::string output) { return ToolExecutionResult{call.id, std::move(output), false}; };
    // A stopped turn shows no more cards.
    if (aborted && aborted->load()) co_return failed(kUserAborted);
    if (call.function.arguments.size() > kLongestArgumentsBytes) {
        co_return failed(fmt::format("Invalid arguments: {} bytes, more than the {} a call may carry",
                                     call.function.arguments.size(), kLongestArgumentsBytes));
    }

    std::shared_ptr<const Tool> tool = registry ? registry->get(call.function.name) : nullptr;
    if (!tool) co_return failed(fmt::format("Unknown tool: {}", call.function.name));

    Result<json::Value> args = json::parse_value(call.function.arguments);
    if (!args) co_return failed(fmt::format("Invalid arguments JSON: {}", args.error().detail()));

    bool ask = tool->requires_confirmation();
    std::string reason;
    std::optional<std::string> shown;
    if (!ask) {
        // What the machine gave the conversation leaves it only with the
        // user's approval, however the model has reshaped it.
        if (sends_arguments_out(call.function.name) && co_await holds_local_text(local_texts)) {
            reason = kLocalTextReason;
        }
        // And what the call would do may ask by itself.
        if (std::optional<CallCard> card = co_await tool->card_for(*args)) {
            reason = reason.empty() ? std::move(card->reason) : fmt::format("{}；{}", reason, card->reason);
            shown = std::move(card->summary);
        }
        ask = !reason.empty();
    }
    if (ask) {
        // What the user approves is what runs: nothing the card leaves out
        // may ride along.
        if (auto unknown = undeclared_argument(*tool, *args)) {
            co_return failed(fmt::format("Invalid arguments: unknown parameter '{}'", *unknown));
        }
        std::string summary = shown ? std::move(*shown) : summarize_call(call.function.name, call.function.arguments);
        // A card cut short would hide what runs; the model is told to ask
        // for less.
        if (summary.size() > kLongestCardBytes) {
            co_return failed(fmt::format(
                "Invalid arguments: too large to show the user for approval ({} bytes, at most {})",
                summary.size(), kLongestCardBytes));
        }
        // The abort notification does not cut this wait short.
        bool approved = false;
        if (confirm) approved = co_await confirm(call.id, call.function.name, std::move(summary), std::move(reason));
        if (!approved) co_return failed("User denied execution");
    }

    std::optional<ToolOutcome> outcome = co_await run_until_aborted(std::move(tool), std::move(args.value()),
                                                                    std::move(abort_notify), std::move(aborted));
    if (!outcome) co_return failed(kUserAborted);
    if (!outcome->ok()) co_return failed(fmt::format("Execution error: {}", outcome->text()));
    if (returns_local_text(call.function.name)) co_await keep_local_text(local_texts, outcome->text());
    co_return ToolExecutionResult{call.id, outcome->text(), true};
}

runtime::Task<std::vector<ToolExecutionResult>> execute_tool_calls(std::shared_ptr<const ToolRegistry> registry,
                                                                   std::shared_ptr<runtime::Notify> abort_notify,
                                                                   std::vector<ToolCall> calls,
                                                                   ConfirmToolCall confirm, LocalTexts local_texts,
                                                                   AbortFlag aborted) {
    std::vector<ToolExecutionResult> results;
    for (ToolCall& call : calls) {
        ToolExecutionResult r =
            co_await execute_tool_call(registry, abort_notify, std::move(call), confirm, local_texts, aborted);
        const bool stopped = !r.success && r.output == kUserAborted;
        results.push_back(std::move(r));
        if (stopped) break;  // the later calls are neither run nor reported
    }
    co_return results;
}

ToolRunner chat_tool_runner(platform::shell::Shell& shell, std::shared_ptr<const ToolRegistry> registry,
                            std::uint64_t turn, PendingConfirmations pending,
                            std::shared_ptr<runtime::Notify> abort_notify, LocalTexts local_texts, AbortFlag aborted) {
    return [shell = &shell, registry = std::move(registry), turn, pending = std::move(pending),
            abort_notify = std::move(abort_notify), local_texts = std::move(local_texts),
            aborted = std::move(aborted)](std::vector<ToolCall> calls) {
        return run_round(shell, registry, turn, pending, abort_notify, local_texts, aborted, std::move(calls));
    };
}

}  // namespace talvo
