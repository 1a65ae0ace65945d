#include "state/app_state.hpp"

namespace talvo {
namespace {

template <class T, class... A>
Guarded<T> guarded(A&&... args) {
    return std::make_shared<runtime::AsyncMutex<T>>(std::forward<A>(args)...);
}

template <class T>
SharedAtomic<T> atomic(T value) {
    return std::make_shared<std::atomic<T>>(value);
}

}  // namespace

AppState build_app_state(AppConfig config, std::filesystem::path app_data_dir, const StateParts& parts) {
    // Session code subscribes receivers from the sender; the first one is not needed.
    auto ready_sender = [] {
        auto [tx, rx] = runtime::watch<PipelineReadiness>({});
        return std::make_shared<runtime::WatchSender<PipelineReadiness>>(std::move(tx));
    }();
    auto data_dir = std::make_shared<const std::filesystem::path>(app_data_dir / "data");
    Guarded<MemoryStore> memory = parts.load_memory ? parts.load_memory(app_data_dir) : nullptr;
    auto live = guarded<AppConfig>(std::move(config));
    std::shared_ptr<const ToolRegistry> tools =
        parts.register_builtin_tools ? parts.register_builtin_tools(memory, app_data_dir, live) : nullptr;

    AppState s;
    s.config = std::move(live);
    s.session_state = guarded<SessionState>(SessionState::Idle);
    s.pipeline = guarded<std::shared_ptr<PipelineHandle>>();
    s.transcript = guarded<std::string>();
    s.forwarder_task = guarded<std::optional<runtime::JoinHandle<void>>>();
    s.pipeline_ready = std::move(ready_sender);
    s.pipeline_generation = atomic<std::uint64_t>(0);
    s.stt_engine = guarded<std::shared_ptr<stt::SttEngine>>();
    s.target_hwnd = atomic<std::uint64_t>(0);
    s.target_pid = atomic<std::uint32_t>(0);
    s.translation_mode = atomic(false);
    s.chat_mode = atomic(false);
    s.chat_history = guarded<std::vector<ChatTurn>>();
    s.focus_flag = atomic(true);
    s.foreground_context = guarded<ForegroundContext>();
    s.recording_started = guarded<std::optional<std::chrono::steady_clock::time_point>>();
    s.session_generation = atomic<std::uint64_t>(0);
    s.feishu_watcher = guarded<runtime::PeriodicTask>();
    s.feishu_user_names = guarded<std::unordered_map<std::string, std::string>>();
    s.feishu_last_message_ids = guarded<std::unordered_map<std::string, std::string>>();
    s.lark_cli_status_cache = guarded<std::shared_ptr<const LarkCliStatus>>();
    s.terminal = guarded<std::shared_ptr<TerminalSession>>();
    s.data_dir = std::move(data_dir);
    s.last_session_id = guarded<std::optional<std::string>>();
    s.last_raw_text = guarded<std::string>();
    s.last_polished_text = guarded<std::string>();
    s.last_hotwords = guarded<std::vector<std::string>>();
    s.last_dictionary_hits = guarded<std::vector<std::string>>();
    s.tool_registry = std::move(tools);
    s.pending_confirmations = guarded<PendingConfirmationMap>();
    s.abort_notify = std::make_shared<runtime::Notify>();
    s.abort_flag = atomic(atomic(false));
    s.clipboard_history = parts.new_clipboard_history ? parts.new_clipboard_history() : nullptr;
    s.memory_store = std::move(memory);
    s.sign_in_lock = guarded<SignInRenewals>();
    s.chat_local_texts = guarded<Guarded<std::vector<std::string>>>(guarded<std::vector<std::string>>());
    s.chat_turns = atomic<std::uint64_t>(0);
    s.app_data_dir = std::move(app_data_dir);
    return s;
}

}  // namespace talvo
