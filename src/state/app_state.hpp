#pragma once
// The application state: built once by the setup step, handed to the
// dispatcher, and borrowed by every command and long-running task. Apart from
// the folder, every member is a shared handle that commands and tasks clone
// and keep for as long as they need; each member's meaning belongs to the
// module that uses it.
//
// Guards: Guarded<T> is an asynchronous mutex (awaited on the runtime, may be
// held across awaits; blocking_lock() only off the runtime's threads);
// SharedAtomic<T> is read and written without a lock (one holding a shared
// pointer is swapped whole); members without a guard never change after the
// build.
//
// Members whose module is not built yet are declared with their module's
// type and left empty (a null handle); the module's own build step fills them
// through StateParts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/app_config.hpp"
#include "config/history.hpp"
#include "context/foreground_context.hpp"
#include "runtime/channel.hpp"
#include "runtime/interval.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "session/confirm.hpp"
#include "session/session_state.hpp"
#include "state/sign_in_renewals.hpp"

namespace talvo {

namespace stt {
class SttEngine;  // the local recognizer
}

// Types of modules that give them their meaning.
class PipelineHandle;   // the running capture pipeline (session)
struct LarkCliStatus;   // Feishu's command-line tool (feishu)
class TerminalSession;  // the embedded pseudo-terminal (terminal)
class ToolRegistry;     // the agent's tools (tools)
class MemoryStore;      // the assistant's long-term memory (memory)
class ClipboardHistory; // the last copied texts, with its own lock (clipboard_history)

template <class T>
using Guarded = std::shared_ptr<runtime::AsyncMutex<T>>;
template <class T>
using SharedAtomic = std::shared_ptr<std::atomic<T>>;

struct AppState {
    // 1: base of "config.json" and the memory, data and models folders.
    std::filesystem::path app_data_dir;
    // 2: the live settings; lock, copy what is needed, unlock.
    Guarded<AppConfig> config;

    // 3-18: the dictation session's members.
    Guarded<SessionState> session_state;                             // 3: Idle
    Guarded<std::shared_ptr<PipelineHandle>> pipeline;               // 4: none
    Guarded<std::string> transcript;                                 // 5: empty
    Guarded<std::optional<runtime::JoinHandle<void>>> forwarder_task;  // 6: none
    // 7: no start yet; the build drops the first receiver, session code subscribes.
    std::shared_ptr<runtime::WatchSender<PipelineReadiness>> pipeline_ready;
    SharedAtomic<std::uint64_t> pipeline_generation;                 // 8: 0
    Guarded<std::shared_ptr<stt::SttEngine>> stt_engine;               // 9: none
    SharedAtomic<std::uint64_t> target_hwnd;                         // 10: 0
    SharedAtomic<std::uint32_t> target_pid;                          // 11: 0
    SharedAtomic<bool> translation_mode;                             // 12: false
    SharedAtomic<bool> chat_mode;                                    // 13: false
    Guarded<std::vector<ChatTurn>> chat_history;                     // 14: empty
    SharedAtomic<bool> focus_flag;                                   // 15: true
    Guarded<ForegroundContext> foreground_context;                   // 16: empty texts
    Guarded<std::optional<std::chrono::steady_clock::time_point>> recording_started;  // 17: none
    SharedAtomic<std::uint64_t> session_generation;                  // 18: 0

    // 19-23: Feishu and the embedded terminal.
    Guarded<runtime::PeriodicTask> feishu_watcher;                                // 19: none
    Guarded<std::unordered_map<std::string, std::string>> feishu_user_names;        // 20: empty
    Guarded<std::unordered_map<std::string, std::string>> feishu_last_message_ids;  // 21: empty
    Guarded<std::shared_ptr<const LarkCliStatus>> lark_cli_status_cache;            // 22: none
    Guarded<std::shared_ptr<TerminalSession>> terminal;                             // 23: none

    // 24: app_data_dir joined with "data" (not created by the build).
    std::shared_ptr<const std::filesystem::path> data_dir;

    // 25-29: the last finished session, written and read together.
    Guarded<std::optional<std::string>> last_session_id;    // 25: none
    Guarded<std::string> last_raw_text;                     // 26: empty
    Guarded<std::string> last_polished_text;                // 27: empty
    Guarded<std::vector<std::string>> last_hotwords;        // 28: empty
    Guarded<std::vector<std::string>> last_dictionary_hits; // 29: empty

    // 30-35: the assistant.
    std::shared_ptr<const ToolRegistry> tool_registry;  // 30: filled once by the build
    PendingConfirmations pending_confirmations;         // 31: empty
    std::shared_ptr<runtime::Notify> abort_notify;      // 32: wakes a running agent loop
    // 33: the abort flag a chat turn takes when it begins (false), shared
    // with the other turns under way; an abort sets it and puts a fresh one
    // in its place, so it stops every turn begun before it and none after.
    SharedAtomic<SharedAtomic<bool>> abort_flag;
    std::shared_ptr<ClipboardHistory> clipboard_history;  // 34: empty
    Guarded<MemoryStore> memory_store;                  // 35: loaded from the memory folder

    // 36: held by every change of the stored sign-in (the tokens and the
    // settings' auth section), so such changes happen one at a time; taken
    // before the settings lock, never while holding it. It keeps when the
    // renewals before use may try again after one failed.
    Guarded<SignInRenewals> sign_in_lock;

    // 37: what the user's machine gave the current conversation, which the
    // assistant's tools send out only with the user's approval: an empty
    // list. A new conversation gets a list of its own instead of emptying
    // this one, which a turn still running from the last one keeps; taken
    // only while the chat history (14) is held.
    Guarded<Guarded<std::vector<std::string>>> chat_local_texts;

    // 38: the number of the last chat turn begun (0: none yet); a turn's
    // tool confirmations are keyed by it.
    SharedAtomic<std::uint64_t> chat_turns;
};

// The build steps that belong to other modules. Each is optional: a missing
// one leaves its member empty.
struct StateParts {
    // MemoryStore::load from the application-data folder; never fails.
    std::function<Guarded<MemoryStore>(const std::filesystem::path& app_data_dir)> load_memory;
    // Registers the built-in tools into a new registry.
    std::function<std::shared_ptr<const ToolRegistry>(const Guarded<MemoryStore>& memory,
                                                      const std::filesystem::path& app_data_dir,
                                                      const Guarded<AppConfig>& config)>
        register_builtin_tools;
    // An empty, shared clipboard history.
    std::function<std::shared_ptr<ClipboardHistory>()> new_clipboard_history;
};

// Builds the state from the settings and the folder. Never fails.
AppState build_app_state(AppConfig config, std::filesystem::path app_data_dir, const StateParts& parts = {});

}  // namespace talvo
