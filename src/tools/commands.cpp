#include "tools/commands.hpp"

#include <optional>
#include <utility>

namespace talvo {

runtime::Task<void> tool_confirm_response(std::string call_id, bool approved, PendingConfirmations pending) {
    auto map = co_await pending->lock();
    auto entry = map->find(call_id);
    if (entry == map->end()) co_return;
    runtime::OneshotSender<bool> answer = std::move(entry->second);
    map->erase(entry);
    // A wait that has ended already drops the answer; nothing to report.
    (void)std::move(answer).send(approved);
}

void abort_tool_execution(runtime::Notify& abort_notify, std::atomic<bool>& abort_flag) {
    abort_notify.notify_waiters();
    abort_flag.store(true);
}

}  // namespace talvo
