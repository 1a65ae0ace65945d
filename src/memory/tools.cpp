#include "memory/tools.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/error.hpp"
#include "memory/store.hpp"
#include "runtime/task.hpp"
#include "tools/declarations.hpp"

namespace talvo {

MemoryClock system_memory_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::int64_t memory_timestamp(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::string> unused_memory_entry_id(std::string_view prefix, std::chrono::system_clock::time_point t,
                                                  const MemoryStore& store) {
    auto taken = [&](const std::string& id) {
        auto same = [&](const auto& e) { return e.id == id; };
        return std::any_of(store.core.begin(), store.core.end(), same) ||
               std::any_of(store.extended.begin(), store.extended.end(), same);
    };
    const auto first = static_cast<unsigned>(memory_timestamp(t) % 65536);
    for (unsigned step = 0; step < 65536; ++step) {
        std::string id = fmt::format("{}_{:04x}", prefix, (first + step) % 65536);
        if (!taken(id)) return id;
    }
    return std::nullopt;
}

namespace {

namespace fs = std::filesystem;
using StoreGuard = runtime::AsyncMutex<MemoryStore>::Guard;

std::string missing(std::string_view argument) { return fmt::format("missing '{}' parameter", argument); }

std::string not_found(const std::string& id) { return fmt::format("Memory [{}] not found", id); }

constexpr const char* kNoFreeId = "Memory has no free id left. Use memory_forget to remove an entry first.";

// The save runs on the blocking pool and takes the lock with it, releasing
// it once the files are written: a call cancelled meanwhile (the user's
// abort) cannot let another change slip in before its own is on disk.
// A save that fails puts the lists back as they were before the change, so
// a change the model is told failed never takes effect (and a retry does not
// double it); core.json, written first, is put back too.
struct LockedSave {
    SharedMemoryStore keep;  // declared first: the mutex outlives the guard
    std::optional<StoreGuard> guard;
    fs::path app_data_dir;
    std::vector<CoreEntry> core_before;
    std::vector<ExtendedEntry> extended_before;
    std::function<void()> before_rename;

    Result<void> operator()() {
        MemoryStore& store = **guard;
        Result<void> saved = store.save(app_data_dir, before_rename);
        if (!saved) {
            const bool core_changed = store.core != core_before;
            store.core = std::move(core_before);
            store.extended = std::move(extended_before);
            if (core_changed) (void)store.save(app_data_dir);
        }
        guard.reset();
        return saved;
    }
};

// The lists as they are before a change, for a save that fails.
struct Before {
    std::vector<CoreEntry> core;
    std::vector<ExtendedEntry> extended;
};
Before before_change(const MemoryStore& store) { return {store.core, store.extended}; }

// The answer after a change: `answer` once both files are written, else the
// save's error, with the lists put back as `before` holds them.
runtime::Task<ToolOutcome> save_then_answer(StoreGuard guard, const MemoryToolContext& context, std::string answer,
                                            Before before) {
    LockedSave job{context.store, std::move(guard), context.app_data_dir, std::move(before.core),
                   std::move(before.extended), context.before_rename};
    auto saving = runtime::spawn_blocking(std::move(job));
    auto saved = co_await std::move(saving);
    if (!saved) co_return ToolOutcome::failure(AppError(IoError::other("background task failed")).display());
    if (!saved.value()) co_return ToolOutcome::failure(saved.value().error().display());
    co_return ToolOutcome::success(std::move(answer));
}

class MemoryTool : public DeclaredTool {
protected:
    MemoryTool(std::string_view name, MemoryToolContext context)
        : DeclaredTool(builtin_tool_declaration(name)), context_(std::move(context)) {}

    runtime::Task<StoreGuard> lock() const {
        SharedMemoryStore store = context_.store;
        co_return co_await store->lock();
    }
    std::chrono::system_clock::time_point now() const { return context_.clock(); }

    MemoryToolContext context_;
};

class SetCoreTool final : public MemoryTool {
public:
    explicit SetCoreTool(MemoryToolContext c) : MemoryTool("memory_set_core", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* content = string_argument(args, "content");
        if (!content) co_return ToolOutcome::failure(missing("content"));

        StoreGuard store = co_await lock();
        if (const std::size_t count = store->core.size(); count >= kMaxCoreEntries) {
            co_return ToolOutcome::failure(fmt::format(
                "Core memory is full ({}/{}). Use memory_forget to remove an entry first.", count, kMaxCoreEntries));
        }
        auto id = unused_memory_entry_id("core", now(), *store);
        if (!id) co_return ToolOutcome::failure(kNoFreeId);
        const std::int64_t created_at = memory_timestamp(now());
        Before before = before_change(*store);
        store->core.push_back(CoreEntry{*id, *content, created_at});
        std::string answer = fmt::format("Saved core memory [{}]. Total: {}/{}", *id, store->core.size(), kMaxCoreEntries);
        co_return co_await save_then_answer(std::move(store), context_, std::move(answer), std::move(before));
    }
};

class SaveTool final : public MemoryTool {
public:
    explicit SaveTool(MemoryToolContext c) : MemoryTool("memory_save", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* category = string_argument(args, "category");
        if (!category) co_return ToolOutcome::failure(missing("category"));
        const std::string* title = string_argument(args, "title");
        if (!title) co_return ToolOutcome::failure(missing("title"));
        const std::string* content = string_argument(args, "content");
        if (!content) co_return ToolOutcome::failure(missing("content"));

        StoreGuard store = co_await lock();
        auto id = unused_memory_entry_id("ext", now(), *store);
        if (!id) co_return ToolOutcome::failure(kNoFreeId);
        const std::int64_t at = memory_timestamp(now());
        Before before = before_change(*store);
        store->extended.push_back(ExtendedEntry{*id, *category, *title, *content, at, at});
        std::string answer = fmt::format("Saved extended memory [{}]. Total: {}", *id, store->extended.size());
        co_return co_await save_then_answer(std::move(store), context_, std::move(answer), std::move(before));
    }
};

class RecallTool final : public MemoryTool {
public:
    explicit RecallTool(MemoryToolContext c) : MemoryTool("memory_recall", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* id = string_argument(args, "id");
        if (!id) co_return ToolOutcome::failure(missing("id"));

        StoreGuard store = co_await lock();
        auto& notes = store->extended;
        auto it = std::find_if(notes.begin(), notes.end(), [&](const ExtendedEntry& e) { return e.id == *id; });
        if (it == notes.end()) co_return ToolOutcome::failure(not_found(*id));
        Before before = before_change(*store);
        it->last_accessed_at = memory_timestamp(now());
        std::string answer =
            bounded_result(fmt::format("[{}] ({}) {}\n\n{}", it->id, it->category, it->title, it->content));
        co_return co_await save_then_answer(std::move(store), context_, std::move(answer), std::move(before));
    }
};

class ForgetTool final : public MemoryTool {
public:
    explicit ForgetTool(MemoryToolContext c) : MemoryTool("memory_forget", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* id = string_argument(args, "id");
        if (!id) co_return ToolOutcome::failure(missing("id"));

        StoreGuard store = co_await lock();
        auto matches = [&](const auto& e) { return e.id == *id; };
        Before before = before_change(*store);
        // Core entries first; only when none matched are the notes searched.
        if (std::erase_if(store->core, matches) > 0) {
            co_return co_await save_then_answer(std::move(store), context_,
                                                fmt::format("Deleted core memory [{}]", *id), std::move(before));
        }
        if (std::erase_if(store->extended, matches) == 0) co_return ToolOutcome::failure(not_found(*id));
        co_return co_await save_then_answer(std::move(store), context_, fmt::format("Deleted extended memory [{}]", *id),
                                            std::move(before));
    }
};

}  // namespace

std::vector<std::unique_ptr<Tool>> make_memory_tools(const MemoryToolContext& context) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<SetCoreTool>(context));
    tools.push_back(std::make_unique<SaveTool>(context));
    tools.push_back(std::make_unique<RecallTool>(context));
    tools.push_back(std::make_unique<ForgetTool>(context));
    return tools;
}

}  // namespace talvo
