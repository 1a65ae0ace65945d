#pragma once
// The new-message watcher: once a minute it lists the chats, reads each
// chat's newest message (at most 8 reads at once) and reports every chat
// whose newest message differs from the one last seen as
// "feishu:new-message". One task of the runtime, started and stopped by the
// Feishu window's commands.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "feishu/cli.hpp"
#include "feishu/commands.hpp"
#include "feishu/records.hpp"
#include "runtime/interval.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo::feishu {

// How often the chats are looked at.
inline constexpr std::chrono::seconds kWatchPeriod{60};
// Each read starts a child process: a long chat list must not start one per
// chat at the same moment.
inline constexpr std::size_t kMaxParallelReads = 8;
// Only the newest message of a chat is compared.
inline constexpr std::uint32_t kWatchPageSize = 1;

inline constexpr const char* kNewMessageEvent = "feishu:new-message";
inline constexpr const char* kWatcherErrorEvent = "feishu:watcher-error";
// A watcher's first cycle that lists the chats, and the first one again
// after one that could not: what the window showed of a failure no longer
// holds.
inline constexpr const char* kWatcherRecoveredEvent = "feishu:watcher-recovered";

// Sends an event to every window; fails with the shell's text.
using EventSink = std::function<Result<void>(std::string_view event, std::string_view payload_json)>;

// The running watcher's handle, if any, and the grid its cycles keep.
using WatcherSlot = std::shared_ptr<runtime::AsyncMutex<runtime::PeriodicTask>>;

// Spawns the watcher on `executor` unless `slot` holds one already (which is
// left on its own schedule). A watcher started again keeps the grid of the
// slot's first start: its first cycle is the next one due on it, or comes at
// once when the last one due did not finish and fell before or just after
// the stop (the stop cut it off), so a window that restarts it often still
// gets its cycles; after a longer stop the next point of the grid comes.
runtime::Task<void> start_watcher(WatcherSlot slot, runtime::Executor executor, LarkCli cli, EventSink emit,
                                  SharedIdMap last_seen);
// Aborts the running watcher, if any, and waits for it to end, so that no
// event leaves after this returns. The seen marks are kept.
runtime::Task<void> stop_watcher(WatcherSlot slot);

// The watcher task: a cycle at every tick of a fixed 60-second grid, the
// first one a period after the start; never ends by itself.
runtime::Task<void> lark_event_watcher(LarkCli cli, EventSink emit, SharedIdMap last_seen);
// The same on a grid resumed after a stop (see runtime::Interval), counting
// in `done` the ticks whose cycle finished.
runtime::Task<void> lark_event_watcher(LarkCli cli, EventSink emit, SharedIdMap last_seen,
                                       std::chrono::steady_clock::time_point grid,
                                       std::chrono::steady_clock::time_point stopped,
                                       std::shared_ptr<std::atomic<std::uint64_t>> done);

// One cycle: the chat list, the reads, the marks and the events. `failing`
// says whether the last cycle's list failed, and is set to this one's.
runtime::Task<void> watch_cycle(const LarkCli& cli, const EventSink& emit, const SharedIdMap& last_seen,
                                bool& failing);
// A cycle on its own, as if the last one had listed the chats.
runtime::Task<void> watch_cycle(const LarkCli& cli, const EventSink& emit, const SharedIdMap& last_seen);

// A chat's id with its newest message (none when it has none or the read
// failed).
struct ChatNewest {
    std::string chat_id;
    std::vector<LarkMessage> messages;
};
runtime::Task<ChatNewest> watcher_fetch_chat(LarkCli cli, std::string chat_id,
                                             std::shared_ptr<runtime::Semaphore> permits);

}  // namespace talvo::feishu
