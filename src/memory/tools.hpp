#pragma once
// The four tools with which the assistant manages its long-term memory:
// memory_set_core, memory_save, memory_recall and memory_forget. They share
// the one store with the application state; each checks its arguments, then
// takes the store's lock and keeps it through its change and the save.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sync.hpp"
#include "tools/tool.hpp"

namespace talvo {

class MemoryStore;
using SharedMemoryStore = std::shared_ptr<runtime::AsyncMutex<MemoryStore>>;

// The wall clock that new entries take their ids and times from.
using MemoryClock = std::function<std::chrono::system_clock::time_point()>;
MemoryClock system_memory_clock();

// The core list is meant for a handful of facts that every chat turn carries.
inline constexpr std::size_t kMaxCoreEntries = 20;

// Unix time in milliseconds; 0 for a time before 1970.
std::int64_t memory_timestamp(std::chrono::system_clock::time_point t);
// The id a new entry takes: `prefix`, "_" and the lowest 16 bits of
// memory_timestamp(t) as four lowercase hex digits, or, when an entry of
// either list holds that, the next four hex digits (wrapping) that none holds, so
// forgetting or recalling one entry never reaches another. Nothing when
// all 65,536 are taken.
std::optional<std::string> unused_memory_entry_id(std::string_view prefix, std::chrono::system_clock::time_point t,
                                                  const MemoryStore& store);

struct MemoryToolContext {
    SharedMemoryStore store;
    std::filesystem::path app_data_dir;
    MemoryClock clock;
    // Runs inside each save once a file's text is written, before it is put
    // in place; tests hold a save there.
    std::function<void()> before_rename;
};

// The four tools, in the order above; each holds its own copy of the context.
std::vector<std::unique_ptr<Tool>> make_memory_tools(const MemoryToolContext& context);

}  // namespace talvo
