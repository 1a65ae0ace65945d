#include "session/confirm.hpp"

#include "config/json_value.hpp"
#include "platform/shell/shell.hpp"

namespace talvo {

runtime::Task<bool> confirm_tool_call(platform::shell::Shell& shell, std::string call_id, std::string tool_name,
                                      std::string arguments_summary, PendingConfirmations pending) {
    auto [answer_tx, answer_rx] = runtime::oneshot<bool>();
    {
        // In the map before the request goes out, so no answer can come
        // before its entry. An older entry under the same id is dropped,
        // which ends its wait as refused.
        auto map = co_await pending->lock();
        map->insert_or_assign(call_id, std::move(answer_tx));
    }

    json::Value request = json::Value::object();
    request["call_id"] = call_id;
    request["tool_name"] = std::move(tool_name);
    request["arguments_summary"] = std::move(arguments_summary);
    (void)shell.emit("tool:confirm_request", json::to_compact(request));

    std::optional<std::optional<bool>> answer = co_await runtime::timeout(kToolConfirmLimit, answer_rx.recv());
    if (answer && *answer) co_return **answer;

    // No answer in time, or the entry was replaced. The entry stays until an
    // answer or a new request with this id takes it out.
    json::Value timed_out = json::Value::object();
    timed_out["call_id"] = std::move(call_id);
    (void)shell.emit("tool:confirm_timeout", json::to_compact(timed_out));
    co_return false;
}

}  // namespace talvo
