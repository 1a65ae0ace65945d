#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The owning modules' types are not needed to test the build: stand-in
// addresses that are never dereferenced.
template <class T>
std::shared_ptr<T> stand_in() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

TEST(AppState, StartsWithTheValuesOfAFreshApplication) {
    AppConfig config = default_app_config();
    config.stats.total_sessions = 4;
    const fs::path dir = "/nonexistent/talvo-state";
    AppState s = build_app_state(config, dir);

    EXPECT_EQ(s.app_data_dir, dir);
    EXPECT_EQ(*s.config->blocking_lock(), config);
    EXPECT_EQ(*s.session_state->blocking_lock(), SessionState::Idle);
    EXPECT_FALSE(*s.pipeline->blocking_lock());
    EXPECT_TRUE(s.transcript->blocking_lock()->empty());
    EXPECT_FALSE(s.forwarder_task->blocking_lock()->has_value());
    EXPECT_EQ(s.pipeline_ready->borrow(), PipelineReadiness{});
    EXPECT_FALSE(s.pipeline_ready->borrow().start_in_flight());
    EXPECT_EQ(s.pipeline_generation->load(), 0u);
    EXPECT_FALSE(*s.stt_engine->blocking_lock());
    EXPECT_EQ(s.target_hwnd->load(), 0u);
    EXPECT_EQ(s.target_pid->load(), 0u);
    EXPECT_FALSE(s.translation_mode->load());
    EXPECT_FALSE(s.chat_mode->load());
    EXPECT_TRUE(s.chat_history->blocking_lock()->empty());
    EXPECT_TRUE(s.focus_flag->load());
    EXPECT_EQ(*s.foreground_context->blocking_lock(), ForegroundContext{});
    EXPECT_FALSE(s.recording_started->blocking_lock()->has_value());
    EXPECT_EQ(s.session_generation->load(), 0u);
    EXPECT_FALSE(s.feishu_watcher->blocking_lock()->running.has_value());
    EXPECT_TRUE(s.feishu_user_names->blocking_lock()->empty());
    EXPECT_TRUE(s.feishu_last_message_ids->blocking_lock()->empty());
    EXPECT_FALSE(*s.lark_cli_status_cache->blocking_lock());
    EXPECT_FALSE(*s.terminal->blocking_lock());
    // The data folder is named even though nothing created it.
    EXPECT_EQ(*s.data_dir, dir / "data");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(s.last_session_id->blocking_lock()->has_value());
    EXPECT_TRUE(s.last_raw_text->blocking_lock()->empty());
    EXPECT_TRUE(s.last_polished_text->blocking_lock()->empty());
    EXPECT_TRUE(s.last_hotwords->blocking_lock()->empty());
    EXPECT_TRUE(s.last_dictionary_hits->blocking_lock()->empty());
    EXPECT_TRUE(s.pending_confirmations->blocking_lock()->empty());
    ASSERT_TRUE(s.abort_notify);
    ASSERT_TRUE(s.abort_flag->load());
    EXPECT_FALSE(s.abort_flag->load()->load());
    ASSERT_TRUE(s.sign_in_lock);
    EXPECT_TRUE(s.sign_in_lock->try_lock().has_value());
}

TEST(AppState, TheModulesBuildStepsRunInOrderWithTheStatesOwnMembers) {
    std::vector<std::string> order;
    StateParts parts;
    auto memory = stand_in<runtime::AsyncMutex<MemoryStore>>();
    auto tools = stand_in<const ToolRegistry>();
    auto history = stand_in<ClipboardHistory>();
    fs::path memory_dir, tools_dir;
    Guarded<MemoryStore> memory_given;
    Guarded<AppConfig> config_given;
    parts.load_memory = [&](const fs::path& dir) {
        order.push_back("memory");
        memory_dir = dir;
        return memory;
    };
    parts.register_builtin_tools = [&](const Guarded<MemoryStore>& m, const fs::path& dir, const Guarded<AppConfig>& c) {
        order.push_back("tools");
        memory_given = m;
        tools_dir = dir;
        config_given = c;
        return tools;
    };
    parts.new_clipboard_history = [&] {
        order.push_back("clipboard");
        return history;
    };
    AppState s = build_app_state(default_app_config(), "/x", parts);
    EXPECT_EQ(order, (std::vector<std::string>{"memory", "tools", "clipboard"}));
    EXPECT_EQ(memory_dir, fs::path("/x"));
    EXPECT_EQ(tools_dir, fs::path("/x"));
    // The tools share the state's memory and live settings, not copies.
    EXPECT_TRUE(memory_given.get() == s.memory_store.get());  // pointers: AsyncMutex<MemoryStore> stays incomplete
    EXPECT_TRUE(config_given == s.config);
    EXPECT_TRUE(s.memory_store.get() == memory.get());
    EXPECT_TRUE(s.tool_registry == tools);
    EXPECT_TRUE(s.clipboard_history == history);
}

TEST(AppState, MembersAreSharedHandlesThatOutliveTheState) {
    Guarded<std::vector<ChatTurn>> history;
    SharedAtomic<std::uint64_t> generation;
    {
        AppState s = build_app_state(default_app_config(), "/x");
        history = s.chat_history;
        generation = s.session_generation;
        generation->fetch_add(1);
    }
    history->blocking_lock()->push_back({"user", "hi"});
    EXPECT_EQ(history->blocking_lock()->size(), 1u);
    EXPECT_EQ(generation->load(), 1u);
}

}  // namespace
}  // namespace talvo
