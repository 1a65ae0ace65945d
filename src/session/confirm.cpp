#include "session/confirm.hpp"

#include "config/json_value.hpp"
#include "platform/shell/shell.hpp"

namespace talvo {

runtime::Task<bool> confirm_tool_call(platform::shell::Shell& shell, std::uint64_t turn, std::string call_id,
                                      std::string tool_name, std::string arguments_summary,
                                      PendingConfirmations pending) {
    const ConfirmationKey key{turn, call_id};
    std::optional<std::optional<bool>> answer;
    {
        auto [answer_tx, answer_rx] = runtime::oneshot<bool>();
        {
            // In the map before the request goes out, so no answer can come
            // before its entry. An older entry under the same key is
            // dropped, which ends its wait as refused.
            auto map = co_await pending->lock();
            map->insert_or_assign(key, std::move(answer_tx));
        }

        json::Value request = json::Value::object();
        request["turn_id"] = turn;
        request["call_id"] = call_id;
        request["tool_name"] = std::move(tool_name);
        request["arguments_summary"] = std::move(arguments_summary);
        (void)shell.emit("tool:confirm_request", json::to_compact(request));

        answer = co_await runtime::timeout(kToolConfirmLimit, answer_rx.recv());
    }
    if (answer && *answer) co_return **answer;

    {
        // No answer in time, or the entry was replaced. An entry whose wait
        // has ended (its receiver is gone) could only make an answer given
        // without its turn ambiguous; a live one under this key is a newer
        // request's and stays.
        auto map = co_await pending->lock();
        auto entry = map->find(key);
        if (entry != map->end() && entry->second.is_closed()) map->erase(entry);
    }
    json::Value timed_out = json::Value::object();
    timed_out["turn_id"] = turn;
    timed_out["call_id"] = std::move(call_id);
    (void)shell.emit("tool:confirm_timeout", json::to_compact(timed_out));
    co_return false;
}

}  // namespace talvo
