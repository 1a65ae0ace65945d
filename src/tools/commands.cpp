#include "tools/commands.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace talvo {

runtime::Task<void> tool_confirm_response(std::optional<std::uint64_t> turn, std::string call_id, bool approved,
                                          PendingConfirmations pending) {
    auto map = co_await pending->lock();
    auto entry = map->end();
    if (turn) {
        entry = map->find(ConfirmationKey{*turn, call_id});
    } else {
        for (auto it = map->begin(); it != map->end(); ++it) {
            if (it->first.call_id != call_id || it->second.is_closed()) continue;
            if (entry != map->end()) co_return;  // several turns wait under this id
            entry = it;
        }
    }
    if (entry == map->end()) co_return;
    runtime::OneshotSender<bool> answer = std::move(entry->second);
    map->erase(entry);
    // A wait that has ended already drops the answer; nothing to report.
    (void)std::move(answer).send(approved);
}

void abort_tool_execution(runtime::Notify& abort_notify, std::atomic<AbortFlag>& turns_flag) {
    const AbortFlag stopped = turns_flag.exchange(std::make_shared<std::atomic<bool>>(false));
    // Set before the wake-up: a woken turn, or one about to take its place
    // in line, finds it set.
    stopped->store(true);
    abort_notify.notify_waiters();
}

}  // namespace talvo
