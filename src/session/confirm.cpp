#include "session/confirm.hpp"

#include <atomic>

#include "config/json_value.hpp"
#include "platform/shell/shell.hpp"

namespace talvo {
namespace {

// Unique for the process's life: no two requests ever share an id.
std::string next_request_id() {
    static std::atomic<std::uint64_t> made{0};
    return "confirm-" + std::to_string(++made);
}

}  // namespace

runtime::Task<bool> confirm_tool_call(platform::shell::Shell& shell, std::uint64_t turn, std::string call_id,
                                      std::string tool_name, std::string arguments_summary,
                                      PendingConfirmations pending, std::string reason) {
    const std::string request_id = next_request_id();
    std::optional<std::optional<bool>> answer;
    {
        auto [answer_tx, answer_rx] = runtime::oneshot<bool>();
        {
            // In the map before the request goes out, so no answer can come
            // before its entry.
            auto map = co_await pending->lock();
            map->emplace(request_id, std::move(answer_tx));
        }

        json::Value request = json::Value::object();
        request["request_id"] = request_id;
        request["turn_id"] = turn;
        request["call_id"] = call_id;
        request["tool_name"] = std::move(tool_name);
        request["arguments_summary"] = std::move(arguments_summary);
        if (!reason.empty()) request["reason"] = std::move(reason);
        (void)shell.emit("tool:confirm_request", json::to_compact(request));

        answer = co_await runtime::timeout(kToolConfirmLimit, answer_rx.recv());
    }
    if (answer && *answer) co_return **answer;

    {
        // No answer in time: an answer that comes later finds nothing.
        auto map = co_await pending->lock();
        map->erase(request_id);
    }
    json::Value timed_out = json::Value::object();
    timed_out["request_id"] = request_id;
    timed_out["turn_id"] = turn;
    timed_out["call_id"] = std::move(call_id);
    (void)shell.emit("tool:confirm_timeout", json::to_compact(timed_out));
    co_return false;
}

}  // namespace talvo
