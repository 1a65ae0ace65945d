#include "tools/commands.hpp"

#include <memory>
#include <utility>

namespace talvo {

runtime::Task<void> tool_confirm_response(std::string request_id, bool approved, PendingConfirmations pending) {
    auto map = co_await pending->lock();
    auto entry = map->find(request_id);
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
