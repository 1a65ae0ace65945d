#include "feishu/watcher.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "config/json_writer.hpp"
#include "feishu/chats.hpp"
#include "feishu/messages.hpp"
#include "runtime/interval.hpp"
#include "runtime/task_set.hpp"

namespace talvo::feishu {

namespace {

constexpr std::string_view kLog = "talvo_lib::feishu::watcher";

}  // namespace

runtime::Task<ChatNewest> watcher_fetch_chat(LarkCli cli, std::string chat_id,
                                             std::shared_ptr<runtime::Semaphore> permits) {
    auto permit = co_await permits->acquire();
    auto read_job = [cli, chat_id] { return list_messages(cli, chat_id, kWatchPageSize); };
    auto read = co_await runtime::spawn_blocking(std::move(read_job));
    ChatNewest out{std::move(chat_id), {}};
    // A failed read is tried again next cycle; nothing is reported for it.
    if (read && read.value()) out.messages = std::move(read.value()).value();
    co_return out;
}

runtime::Task<void> watch_cycle(const LarkCli& cli, const EventSink& emit, const SharedIdMap& last_seen,
                                bool& failing) {
    auto list_job = [cli] { return list_chats(cli); };
    auto listed = co_await runtime::spawn_blocking(std::move(list_job));
    if (!listed) {
        log::warn(kLog, "feishu: watcher list_chats panicked: {}", listed.error().display());
        co_return;
    }
    if (!listed.value()) {
        const std::string text = listed.value().error().display();
        log::warn(kLog, "feishu: watcher list_chats error: {}", text);
        std::string payload;
        json::append_quoted(payload, text);
        (void)emit(kWatcherErrorEvent, payload);
        failing = true;
        co_return;
    }
    if (failing) {
        failing = false;
        (void)emit(kWatcherRecoveredEvent, "null");
    }
    const std::vector<LarkChatSummary> chats = std::move(listed.value()).value();
    if (chats.empty()) co_return;

    auto permits = std::make_shared<runtime::Semaphore>(kMaxParallelReads);
    runtime::TaskSet<ChatNewest> reads;
    for (const auto& chat : chats) reads.spawn(watcher_fetch_chat(cli, chat.chat_id, permits));

    while (auto done = co_await reads.join_next()) {
        if (!done->ok() || done->value().messages.empty()) continue;
        const std::string& chat_id = done->value().chat_id;
        const LarkMessage& newest = done->value().messages.front();
        {
            auto seen = co_await last_seen->lock();
            auto it = seen->find(chat_id);
            if (it != seen->end() && it->second == newest.message_id) continue;
            (*seen)[chat_id] = newest.message_id;
        }
        // The mark stays even when the event is lost: the message is not
        // reported twice.
        if (auto sent = emit(kNewMessageEvent, json::to_text(newest)); !sent) {
            log::warn(kLog, "feishu: emit error: {}", sent.error().detail());
        }
    }
}

runtime::Task<void> watch_cycle(const LarkCli& cli, const EventSink& emit, const SharedIdMap& last_seen) {
    bool failing = false;
    co_await watch_cycle(cli, emit, last_seen, failing);
}

namespace {

runtime::Task<void> watch_on(runtime::Interval ticks, LarkCli cli, EventSink emit, SharedIdMap last_seen,
                             std::shared_ptr<std::atomic<std::uint64_t>> done) {
    log::info(kLog, "feishu: starting lark-event watcher");
    // The window may still show an earlier watcher's failure: the first
    // cycle that lists the chats says that it no longer holds.
    bool failing = true;
    for (;;) {
        co_await ticks.tick();
        co_await watch_cycle(cli, emit, last_seen, failing);
        if (done) done->store(ticks.ticks());
    }
}

}  // namespace

runtime::Task<void> lark_event_watcher(LarkCli cli, EventSink emit, SharedIdMap last_seen) {
    return watch_on(runtime::Interval(kWatchPeriod), std::move(cli), std::move(emit), std::move(last_seen), nullptr);
}

runtime::Task<void> lark_event_watcher(LarkCli cli, EventSink emit, SharedIdMap last_seen,
                                       std::chrono::steady_clock::time_point grid,
                                       std::chrono::steady_clock::time_point stopped,
                                       std::shared_ptr<std::atomic<std::uint64_t>> done) {
    runtime::Interval ticks(kWatchPeriod, grid, done->load(), stopped);
    return watch_on(std::move(ticks), std::move(cli), std::move(emit), std::move(last_seen), std::move(done));
}

runtime::Task<void> start_watcher(WatcherSlot slot, runtime::Executor executor, LarkCli cli, EventSink emit,
                                  SharedIdMap last_seen) {
    auto task = co_await slot->lock();
    if (task->running) co_return;
    if (!task->grid) task->grid = task->stopped = std::chrono::steady_clock::now();
    task->running = runtime::spawn(executor, lark_event_watcher(std::move(cli), std::move(emit), std::move(last_seen),
                                                                *task->grid, task->stopped, task->done));
}

runtime::Task<void> stop_watcher(WatcherSlot slot) {
    auto task = co_await slot->lock();
    std::optional<runtime::JoinHandle<void>> handle = std::exchange(task->running, std::nullopt);
    if (!handle) co_return;
    task->stopped = std::chrono::steady_clock::now();
    handle->abort();
    // Holding the lock meanwhile keeps a start from overlapping the end.
    (void)co_await handle->join();
}

}  // namespace talvo::feishu
