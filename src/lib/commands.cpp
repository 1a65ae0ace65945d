// The application's sixty-seven commands, one line each: name, where the body

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// runs, the readers of its arguments in reading order, the body. See
// command_table.hpp for how to add or wire one.
//
// A not_built(...) line reads the arguments the command will read and answers
// that the command is not available yet; its module replaces the line with
// its body. Records whose module is not built yet are read with
// pending_record(key, name) until the record type exists.

#include <malloc.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/commands.hpp"
#include "auth/commands.hpp"
#include "auth/login.hpp"
#include "config/commands.hpp"
#include "config/history_commands.hpp"
#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "config/store.hpp"
#include "data_collector/commands.hpp"
#include "data_collector/sync_command.hpp"
#include "data_collector/writer/record_store.hpp"
#include "dictionary/commands.hpp"
#include "feishu/ai_reply.hpp"
#include "feishu/chats.hpp"
#include "feishu/cli.hpp"
#include "feishu/commands.hpp"
#include "feishu/inbox.hpp"
#include "feishu/install.hpp"
#include "feishu/records.hpp"
#include "feishu/status.hpp"
#include "feishu/watcher.hpp"
#include "hotkey/hotkeys.hpp"
#include "injection/inject.hpp"
#include "injection/monitor/monitor.hpp"
#include "lib/app_data_dir.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatcher.hpp"
#include "lib/session_host.hpp"
#include "lib/exit_requested.hpp"
#include "lib/settings_host.hpp"
#include "lib/startup_tasks.hpp"
#include "permissions/permissions.hpp"
#include "lib/floating.hpp"
#include "platform/audio/audio_input.hpp"
#include "platform/focus/focus.hpp"
#include "platform/input/input.hpp"
#include "platform/process/process.hpp"
#include "polish/commands.hpp"
#include "polish/prompts.hpp"
#include "session/chat.hpp"
#include "session/commands.hpp"
#include "status/status.hpp"
#include "stt/commands.hpp"
#include "stt/download_command.hpp"
#include "stt/model_manager.hpp"
#include "stt/volc_protocol.hpp"
#include "terminal/terminal.hpp"
#include "tools/commands.hpp"
#include "tray/tray.hpp"

namespace talvo::lib {
namespace {

constexpr auto S = CommandKind::Sync;
constexpr auto A = CommandKind::Async;

// ---- Bodies done here ---------------------------------------------------------

// The shell ends the application after its exit handling; the window may
// never see this answer.
CommandAnswer app_exit(AppHandle& app) {
    app.shell().exit(0);
    return CommandAnswer::value("null");
}

// Reading the state is the whole test: before the setup step hands it over,
// the reader answers the not-managed text the front end waits on.
CommandAnswer app_is_ready(const std::shared_ptr<AppState>&) { return CommandAnswer::value("true"); }

runtime::Task<CommandAnswer> get_app_status(const std::shared_ptr<AppState>&) {
    co_return CommandAnswer::value(json::to_text(build_app_status()));
}

CommandAnswer open_privacy_settings_command(const std::string& panel) {
    if (auto error = open_privacy_settings(panel)) return CommandAnswer::error(std::move(*error));
    return CommandAnswer::value("null");
}

runtime::Task<CommandAnswer> request_platform_permissions_command(AppHandle&) {
    request_platform_permissions();
    co_return CommandAnswer::value("null");
}

// ---- Settings (run on the blocking pool: they wait on the settings lock,
// the keyring and the dialog) ----------------------------------------------------

// Reading, merging and writing a large settings document (a long history
// of chats, each record holding its whole conversation) builds and frees
// many small blocks, which glibc keeps in the middle of its heap; handed
// back at once, they do not add up to megabytes that stay with talvo.
CommandAnswer giving_back_freed_memory(CommandAnswer answer) {
    constexpr std::size_t kLargeDocument = 256 * 1024;
    if (answer.text.size() >= kLargeDocument) ::malloc_trim(0);
    return answer;
}

CommandAnswer get_config_command(AppHandle& app, std::shared_ptr<AppState> state, std::optional<bool> with_history) {
    AppSettingsHost host(app, std::move(state));
    return giving_back_freed_memory(get_config(host, with_history.value_or(true)));
}

CommandAnswer add_history_record_command(AppHandle& app, std::shared_ptr<AppState> state, HistoryRecord record) {
    return add_history_record(std::make_shared<AppSettingsHost>(app, std::move(state)), std::move(record));
}

CommandAnswer remove_history_records_command(AppHandle& app, std::shared_ptr<AppState> state,
                                             std::vector<std::string> ids) {
    return remove_history_records(std::make_shared<AppSettingsHost>(app, std::move(state)), ids);
}

CommandAnswer set_history_quality_command(AppHandle& app, std::shared_ptr<AppState> state, std::string id,
                                          bool poor_quality) {
    return set_history_quality(std::make_shared<AppSettingsHost>(app, std::move(state)), id, poor_quality);
}

CommandAnswer get_history_command(AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t offset,
                                  std::uint64_t limit) {
    AppSettingsHost host(app, std::move(state));
    return get_history(host, static_cast<std::size_t>(offset), static_cast<std::size_t>(limit));
}

CommandAnswer get_history_ids_command(AppHandle& app, std::shared_ptr<AppState> state) {
    AppSettingsHost host(app, std::move(state));
    return get_history_ids(host);
}

// What the last load of the settings file left for the user to know; null
// after a good load.
CommandAnswer get_config_notice_command(AppHandle&, std::shared_ptr<AppState> state) {
    auto notice = config_load_notice(state->app_data_dir);
    if (!notice) return CommandAnswer::value("null");
    std::string text;
    json::append_quoted(text, *notice);
    return CommandAnswer::value(std::move(text));
}

// What the local recognizer's warm-up builds from.
struct RecognizerChoice {
    bool cloud = false;
    std::string model_id;
    std::string language;
    bool operator==(const RecognizerChoice&) const = default;
};

RecognizerChoice recognizer_choice(SettingsHost& host) {
    RecognizerChoice choice;
    host.with_settings([&](AppConfig& c) {
        choice = {c.stt.provider == "volc" && c.volc_asr.enabled, c.stt.model_id, c.stt.language};
    });
    return choice;
}

CommandAnswer update_config_command(AppHandle& app, std::shared_ptr<AppState> state, json::Value partial,
                                    std::optional<json::Value> expected, std::optional<bool> with_history) {
    if (auto refused = hotkey::refused_hotkey_change(partial)) return CommandAnswer::error(refused->display());
    AppSettingsHost host(app, std::move(state));
    const RecognizerChoice before = recognizer_choice(host);
    CommandAnswer answer =
        update_config(host, std::move(partial), expected ? &*expected : nullptr, with_history.value_or(true));
    // A newly chosen local model (Whisper too) is opened and checked now,
    // not by the first dictation after the change, whose stop does not wait
    // that long for it.
    if (const RecognizerChoice after = recognizer_choice(host); after != before && !after.cloud) {
        runtime::spawn(app.executor(), prewarm_stt_engine(app.shared_from_this(), true));
    }
    return giving_back_freed_memory(std::move(answer));
}

// The most words a call takes in a list: far more than any dictionary holds
// that is typed or learned, and a bound on what one call can make talvo hold.
constexpr std::size_t kMaxListedWords = 20'000;
// What the calls that carry a word list or a pasted text may carry, and what
// a settings document may (the whole history included).
constexpr std::size_t kListPayloadBytes = 16 * 1024 * 1024;
constexpr std::size_t kDocumentPayloadBytes = 64 * 1024 * 1024;

CommandAnswer too_many_words(std::size_t given) {
    return CommandAnswer::error(fmt::format("词汇太多：一次最多 {} 个，收到 {} 个", kMaxListedWords, given));
}

// How many of these words each service is sent: the clean-up prompt's list
// and the cloud recognizer's hot words, each within its budget.
CommandAnswer dictionary_sent_counts_command(const std::vector<DictionaryWord>& words) {
    if (words.size() > kMaxListedWords) return too_many_words(words.size());
    json::Value counts = json::Value::object();
    counts["polish"] = build_hotword_entries(words).size();
    counts["cloud"] = stt::volc_hotwords(words).size();
    return CommandAnswer::value(json::to_compact(counts));
}

CommandAnswer export_dictionary_command(AppHandle& app, const std::vector<std::string>& words) {
    if (words.size() > kMaxListedWords) return too_many_words(words.size());
    AppSettingsHost host(app, nullptr);
    return export_dictionary(host, words);
}

CommandAnswer set_api_key_command(AppHandle& app, const std::string& provider, const std::string& key) {
    AppSettingsHost host(app, nullptr);
    return set_api_key(host, provider, key);
}

CommandAnswer get_settings_unsaved_command(AppHandle& app, std::shared_ptr<AppState> state) {
    AppSettingsHost host(app, std::move(state));
    return get_settings_unsaved(host);
}

CommandAnswer get_api_key_command(AppHandle& app, const std::string& provider) {
    AppSettingsHost host(app, nullptr);
    return get_api_key(host, provider);
}

// ---- Models (file work, digests included: run on the blocking pool) ----------

CommandAnswer get_stt_models_command(AppHandle& app, const std::shared_ptr<AppState>&) {
    return stt::get_stt_models(app.shell());
}

// A recognizer built from the deleted model (hundreds of MB) leaves the
// cache, whatever part of its files went: no later start may reuse it.
CommandAnswer delete_stt_model_command(AppHandle& app, const std::shared_ptr<AppState>& state,
                                       const std::string& model_id) {
    CommandAnswer answer = stt::delete_stt_model(app.shell(), model_id);
    // Counted again once the files are gone, under the cache's lock: a build
    // that read the count while they were being removed is not kept either.
    if (!state) {
        stt::count_model_deleted();
        return answer;
    }
    auto guard = state->stt_engine->blocking_lock();
    if (*guard && (*guard)->model_id() == model_id) guard->reset();
    stt::count_model_deleted();
    return answer;
}

CommandAnswer open_models_dir_command(AppHandle& app) {
    const auto& opener = app.subsystems().opener;
    if (!opener) return CommandAnswer::error(detail::not_built_text("open_models_dir"));
    return stt::open_models_dir(app.shell(), *opener);
}

CommandAnswer get_vad_status_command(AppHandle& app, const std::shared_ptr<AppState>&) {
    return stt::get_vad_status(app.shell());
}

// ---- Model download (on the blocking pool: the transfer, the digest and the
// unpacking block for as long as they take) ----------------------------------

CommandAnswer download_stt_model_command(AppHandle& app, const std::shared_ptr<AppState>&,
                                         const std::string& model_id) {
    return stt::download_stt_model(app.shell(), model_id);
}

CommandAnswer get_stt_downloads_command() { return stt::get_stt_downloads(); }

CommandAnswer cancel_stt_download_command(AppHandle& app, const std::shared_ptr<AppState>&,
                                          const std::string& model_id) {
    return stt::cancel_stt_download(app.shell(), model_id);
}

// ---- Microphones (the sound server and the settings lock are waited on: run
// on the blocking pool) ----------------------------------------------------------

CommandAnswer list_audio_devices_command(AppHandle& app, const std::shared_ptr<AppState>&) {
    if (const auto& host = app.subsystems().audio) return audio::list_audio_devices(*host);
    const auto host = platform::audio::system_host();
    return audio::list_audio_devices(*host);
}

CommandAnswer set_audio_device_command(AppHandle& app, std::shared_ptr<AppState> state, const std::string& device_id) {
    AppSettingsHost host(app, std::move(state));
    return audio::set_audio_device(host, device_id);
}

// ---- Floating windows (main thread) ------------------------------------------

template <void (*Fn)(platform::shell::Shell&)>
CommandAnswer floating_command(AppHandle& app) {
    Fn(app.shell());
    return CommandAnswer::value("null");
}

// ---- Start at login (a file write: blocking pool) ------------------------------

CommandAnswer get_autostart_command(AppHandle& app) { return tray::get_autostart(app.shell()); }
CommandAnswer set_autostart_command(AppHandle& app, bool enabled) { return tray::set_autostart(app.shell(), enabled); }
CommandAnswer get_tray_shown_command(AppHandle& app) {
    return CommandAnswer::value(app.shell().tray_shown() ? "true" : "false");
}
CommandAnswer get_lost_hotkeys_command(AppHandle& app) { return CommandAnswer::value(app.shell().lost_shortcuts_json()); }

// ---- Polishing (the request blocks until the service answers) ------------------

CommandAnswer get_default_polish_prompt_command() { return get_default_polish_prompt(); }

CommandAnswer polish_text_command(AppHandle& app, std::shared_ptr<AppState> state, const std::string& text,
                                  const PolishConfig& config) {
    AppSettingsHost host(app, std::move(state));
    return polish_text(host, text, config);
}

// ---- Collected data (file work under the data folder's lock: blocking pool) ----

template <CommandAnswer (*Fn)(const std::filesystem::path&)>
CommandAnswer data_folder_command(const std::shared_ptr<AppState>& state) {
    return Fn(*state->data_dir);
}

// ---- Hotkeys (the settings lock and the save are waited on: blocking pool) ----

CommandAnswer register_hotkeys_command(AppHandle& app, std::shared_ptr<AppState> state, const HotkeyConfig& config) {
    AppSettingsHost host(app, std::move(state));
    return hotkey::register_hotkeys(host, app.shell(), config, hotkey::Repair::AlsoTypingKeys);
}

CommandAnswer update_hotkeys_command(AppHandle& app, std::shared_ptr<AppState> state, const HotkeyConfig& config) {
    AppSettingsHost host(app, std::move(state));
    return hotkey::register_hotkeys(host, app.shell(), config, hotkey::Repair::Nothing);
}

// The stored shortcuts.
HotkeyConfig stored_hotkeys(AppHandle& app, std::shared_ptr<AppState> state) {
    AppSettingsHost host(app, std::move(state));
    HotkeyConfig stored;
    host.with_settings([&](AppConfig& live) { stored = live.hotkey; });
    return stored;
}

// Ends a capture's hold (only `hold`, when given): null when none ran, the
// repairs (none) as update_hotkeys answers them, or the failures' text.
CommandAnswer end_capture_hold(AppHandle& app, std::shared_ptr<AppState> state, std::optional<std::uint64_t> hold) {
    auto ended = hotkey::end_capture_hold(app.shell(), stored_hotkeys(app, std::move(state)), hold);
    if (!ended) return CommandAnswer::error(ended.error().detail());
    return CommandAnswer::value(*ended ? "[]" : "null");
}

// A hold nobody ended (a window closed while its field captured) ends at
// its limit.
runtime::Task<void> end_capture_hold_at_limit(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                              std::uint64_t hold) {
    co_await runtime::sleep(hotkey::kCaptureHoldLimit);
    // Named first: g++ 12 destroys a lambda (any aggregate temporary) of a
    // statement that awaits twice, which let go of the application and its
    // state once more than it took them, freeing the state in use.
    auto end_hold = [app, state, hold] { return end_capture_hold(*app, state, hold); };
    auto ended = co_await runtime::spawn_blocking(std::move(end_hold));
    if (ended && ended.value().text != "null") {
        log::info("talvo_lib::hotkey", "A shortcut field kept the keys past the limit; the shortcuts are registered again");
    }
}

// A shortcut field took the focus (true) or let it go (false): the global
// shortcuts are let go meanwhile, so the field gets every chord first.
CommandAnswer set_shortcut_capture_command(AppHandle& app, std::shared_ptr<AppState> state, bool capturing) {
    if (!capturing) return end_capture_hold(app, std::move(state), std::nullopt);
    auto held = hotkey::hold_shortcuts_for_capture(app.shell());
    if (!held) return CommandAnswer::error(held.error().detail());
    runtime::spawn(app.executor(), end_capture_hold_at_limit(app.shared_from_this(), std::move(state), *held));
    return CommandAnswer::value("null");
}

// ---- Upload on request (awaits the settings lock, the upload lock and the
// service; its blocking parts go to the pool itself) -----------------------------

runtime::Task<CommandAnswer> sync_collected_data_command(AppHandle& app, const std::shared_ptr<AppState>& state) {
    return data_collector::sync_collected_data(state->config, *state->data_dir, app.credentials());
}

// ---- Dictation session (tasks on the runtime; blocking parts go to the pool) ----

runtime::Task<CommandAnswer> start_session_command(AppHandle& app, std::shared_ptr<AppState> state,
                                                   session::SessionConfig config) {
    return session::start_session_command(session_manager(app, std::move(state)), config);
}

runtime::Task<CommandAnswer> stop_session_command(AppHandle& app, std::shared_ptr<AppState> state) {
    return session::stop_session_command(session_manager(app, std::move(state)));
}

runtime::Task<CommandAnswer> cancel_session_command(AppHandle& app, std::shared_ptr<AppState> state) {
    return session::cancel_session_command(session_manager(app, std::move(state)));
}

// ---- Text insertion (a task; the injectors and the focus probes go to the
// blocking pool themselves) ------------------------------------------------------

injection::InjectionServices injection_services(const AppHandle& app) {
    injection::InjectionServices s = app.subsystems().injection;
    if (!s.input) s.input = platform::input::make_unavailable_input_system("no input simulation on this desktop");
    if (!s.focus) s.focus = platform::focus::make_unavailable_focus_probe();
    if (!s.correction_monitor) s.correction_monitor = injection::correction_monitor();
    return s;
}

runtime::Task<CommandAnswer> inject_text_command(AppHandle& app, std::shared_ptr<AppState> state, std::string text) {
    return injection::inject_text_command(session_manager(app, std::move(state)), app.shell(),
                                          injection_services(app), std::move(text));
}

// ---- Dictionary (the settings lock and the file writes: blocking pool) --------

CommandAnswer undo_auto_dictionary_command(AppHandle& app, std::shared_ptr<AppState> state,
                                           const std::vector<std::string>& ids) {
    AppSettingsHost host(app, std::move(state));
    const dictionary::MarkUndo mark_undo = [](const std::filesystem::path& dir,
                                              const std::vector<std::string>& words) -> std::optional<std::string> {
        auto status = data_collector::mark_undo(dir, words);
        if (status) return std::nullopt;
        return status.error();
    };
    return dictionary::undo_auto_dictionary(host, ids, mark_undo);
}

// ---- Typed chat (the turn streams from the service; its blocking parts go to
// the pool) -------------------------------------------------------------------

runtime::Task<CommandAnswer> send_chat_message_command(AppHandle& app, std::shared_ptr<AppState> state,
                                                       std::string text) {
    return session::send_chat_message_command(session_manager(app, std::move(state)), std::move(text));
}

runtime::Task<CommandAnswer> trigger_chat_mode_command(AppHandle& app, std::shared_ptr<AppState> state) {
    return session::trigger_chat_mode_command(session_manager(app, std::move(state)));
}

runtime::Task<CommandAnswer> clear_chat_history_command(AppHandle& app, std::shared_ptr<AppState> state) {
    return session::clear_chat_history_command(session_manager(app, std::move(state)));
}

// ---- Agent tools (the confirmation map's lock is awaited) ----------------------

runtime::Task<CommandAnswer> abort_tool_execution_command(const std::shared_ptr<AppState>& state) {
    abort_tool_execution(*state->abort_notify, *state->abort_flag);
    co_return CommandAnswer::value("null");
}

runtime::Task<CommandAnswer> tool_confirm_response_command(const std::string& request_id, bool approved,
                                                           const std::shared_ptr<AppState>& state) {
    co_await tool_confirm_response(request_id, approved, state->pending_confirmations);
    co_return CommandAnswer::value("null");
}

// ---- Feishu (each runs the command-line tool and waits for it, for as long
// as the tool takes: never on the main thread, which would freeze every
// window, the tray and the hotkeys meanwhile) --------------------------------

// The tool as this application runs it, or none without a process launcher.
std::optional<feishu::LarkCli> lark_cli(AppHandle& app) {
    const auto& s = app.subsystems();
    if (!s.processes) return std::nullopt;
    auto environment = s.environment ? s.environment : std::make_shared<const platform::process::Environment>();
    return feishu::LarkCli(s.processes, std::move(environment), APP_DATA_DIR.get());
}

template <class F>
CommandAnswer with_lark_cli(AppHandle& app, std::string_view command, F body) {
    auto cli = lark_cli(app);
    if (!cli) return CommandAnswer::error(detail::not_built_text(command));
    return to_answer(body(*cli));
}

CommandAnswer feishu_check_cli_command(AppHandle& app) {
    return with_lark_cli(app, "feishu_check_cli",
                         [](const feishu::LarkCli& cli) { return Result<bool>(cli.find_lark_cli().has_value()); });
}

CommandAnswer feishu_auth_status_command(AppHandle& app) {
    return with_lark_cli(app, "feishu_auth_status", [](const feishu::LarkCli& cli) { return cli.auth_status(); });
}

CommandAnswer feishu_list_chats_command(AppHandle& app) {
    return with_lark_cli(app, "feishu_list_chats", [](const feishu::LarkCli& cli) { return feishu::list_chats(cli); });
}

CommandAnswer feishu_search_contacts_command(AppHandle& app, const std::string& query) {
    return with_lark_cli(app, "feishu_search_contacts",
                         [&](const feishu::LarkCli& cli) { return feishu::search_contacts(cli, query); });
}

CommandAnswer feishu_send_reply_command(AppHandle& app, const std::string& chat_id, const std::string& text) {
    return with_lark_cli(app, "feishu_send_reply",
                         [&](const feishu::LarkCli& cli) { return feishu::send_message(cli, chat_id, text); });
}

runtime::Task<CommandAnswer> feishu_fetch_messages_command(std::string chat_id, std::uint32_t limit,
                                                           std::optional<std::string> chat_name,
                                                           std::shared_ptr<AppState> state, AppHandle& app) {
    auto cli = lark_cli(app);
    if (!cli) co_return CommandAnswer::error(detail::not_built_text("feishu_fetch_messages"));
    co_return co_await feishu::fetch_messages(std::move(*cli), std::move(chat_id), limit, std::move(chat_name),
                                              state->feishu_last_message_ids, state->feishu_user_names);
}

// The watcher outlives the call; it reaches the windows through the
// application for as long as that has a shell.
runtime::Task<CommandAnswer> feishu_start_watcher_command(AppHandle& app, std::shared_ptr<AppState> state) {
    auto cli = lark_cli(app);
    if (!cli) co_return CommandAnswer::error(detail::not_built_text("feishu_start_watcher"));
    std::weak_ptr<AppHandle> weak = app.shared_from_this();
    feishu::EventSink emit = [weak](std::string_view event, std::string_view payload) -> Result<void> {
        auto handle = weak.lock();
        if (!handle || !handle->has_shell()) return IoError::other("the application has ended");
        return handle->shell().emit(event, payload);
    };
    auto starting = feishu::start_watcher(state->feishu_watcher, app.executor(), std::move(*cli), std::move(emit),
                                          state->feishu_last_message_ids);
    co_await std::move(starting);
    co_return CommandAnswer::value("null");
}

runtime::Task<CommandAnswer> feishu_stop_watcher_command(std::shared_ptr<AppState> state) {
    co_await feishu::stop_watcher(state->feishu_watcher);
    co_return CommandAnswer::value("null");
}

runtime::Task<CommandAnswer> feishu_fetch_inbox_command(std::string user_open_id, std::shared_ptr<AppState> state,
                                                        AppHandle& app) {
    auto cli = lark_cli(app);
    if (!cli) co_return CommandAnswer::error(detail::not_built_text("feishu_fetch_inbox"));
    // Built outside the co_await: g++ 12 destroys a default argument made
    // inside one twice.
    auto fetching = feishu::fetch_inbox(std::move(*cli), std::move(user_open_id), state->feishu_user_names,
                                        feishu::system_millis);
    co_return co_await std::move(fetching);
}

// Drafts only: the tool is not run and nothing is sent.
runtime::Task<Result<feishu::ReplyDraft>> feishu_generate_reply_command(std::vector<feishu::LarkMessage> messages,
                                                                        std::string user_open_id,
                                                                        std::shared_ptr<AppState> state,
                                                                        AppHandle& app) {
    // Shares the handle's ownership, so the store lives as long as the call.
    std::shared_ptr<CredentialStore> store(app.shared_from_this(), &app.credentials());
    auto drafting = feishu::generate_reply(std::move(messages), std::move(user_open_id), state->config,
                                           std::move(store), feishu::ReplyOptions{});
    co_return co_await std::move(drafting);
}

// The shell's window calls may wait on the main thread: run on the blocking
// pool. A failure answers the shell's own text.
CommandAnswer feishu_open_window_command(AppHandle& app) {
    auto definition = feishu::feishu_window_definition();
    if (!definition) return CommandAnswer::error(definition.error().display());
    if (auto opened = feishu::open_feishu_window(app.shell(), *definition); !opened) {
        return CommandAnswer::error(opened.error().detail());
    }
    return CommandAnswer::value("null");
}

// ---- Account sign-in (the credential store, the settings lock and the
// requests are waited on: blocking pool) -----------------------------------------

template <CommandAnswer (*Fn)(auth::Context&)>
CommandAnswer sign_in_command(AppHandle& app, const std::shared_ptr<AppState>& state) {
    auth::Context context{*state, app.credentials(), app.shell(), app.subsystems().auth};
    return Fn(context);
}

// The two sign-ins run on the runtime (their waits and requests go to the
// blocking pool themselves); a background sync goes through the hook.
template <runtime::Task<CommandAnswer> (*Flow)(auth::Context, auth::SignInParts)>
runtime::Task<CommandAnswer> sign_in_flow_command(AppHandle& app, std::shared_ptr<AppState> state) {
    const auth::Context context{*state, app.credentials(), app.shell(), app.subsystems().auth};
    auth::SignInParts parts;
    parts.browser = app.subsystems().opener.get();
    parts.exit_requested = &EXIT_REQUESTED;
    parts.start_cloud_sync = [&app, state] { AppSettingsHost(app, state).start_cloud_sync(); };
    co_return co_await Flow(context, std::move(parts));
}

CommandAnswer auth_feishu_available_command(AppHandle& app, const std::shared_ptr<AppState>&) {
    return auth::auth_feishu_available(app.subsystems().auth);
}

// ---- Feishu's tool: status, install and removal (their probes, transfers
// and file work run on the blocking pool) -----------------------------------

// Sends an event to every window while the application runs.
std::function<void(std::string_view)> event_sender(AppHandle& app, std::string_view event) {
    return [handle = app.shared_from_this(), event = std::string(event)](std::string_view payload) {
        if (handle->has_shell()) (void)handle->shell().emit(event, payload);
    };
}

runtime::Task<CommandAnswer> feishu_lark_cli_status_command(AppHandle& app, std::shared_ptr<AppState> state) {
    auto cli = lark_cli(app);
    if (!cli) co_return CommandAnswer::error(detail::not_built_text("feishu_lark_cli_status"));
    co_return co_await feishu::lark_cli_status_command(state->lark_cli_status_cache, state->app_data_dir,
                                                       std::move(*cli));
}

runtime::Task<CommandAnswer> feishu_install_lark_cli_command(AppHandle& app, std::shared_ptr<AppState> state) {
    const auto& s = app.subsystems();
    if (!s.user_path) co_return CommandAnswer::error(detail::not_built_text("feishu_install_lark_cli"));
    feishu::InstallSource source = s.lark_cli_source ? *s.lark_cli_source : feishu::product_install_source();
    auto send = event_sender(app, feishu::kInstallStatusEvent);
    feishu::StageSink stage = [send](std::string_view name) { send(feishu::install_stage_payload(name)); };
    co_return co_await feishu::install_lark_cli_command(std::move(source), state->app_data_dir, s.user_path,
                                                        std::move(stage), state->lark_cli_status_cache);
}

CommandAnswer feishu_lark_cli_install_stage_command() {
    return CommandAnswer::value(json::to_text(feishu::running_install_stage()));
}

runtime::Task<CommandAnswer> feishu_uninstall_lark_cli_command(AppHandle& app, std::shared_ptr<AppState> state) {
    const auto& s = app.subsystems();
    if (!s.user_path) co_return CommandAnswer::error(detail::not_built_text("feishu_uninstall_lark_cli"));
    co_return co_await feishu::uninstall_lark_cli_command(state->app_data_dir, s.user_path,
                                                          state->lark_cli_status_cache);
}

// ---- Embedded terminal (the shell's start, reaping and blocking writes run
// on the blocking pool) ------------------------------------------------------

runtime::Task<CommandAnswer> terminal_spawn_command(AppHandle& app, std::shared_ptr<AppState> state) {
    const auto& s = app.subsystems();
    if (!s.ptys) co_return CommandAnswer::error(detail::not_built_text("terminal_spawn"));
    terminal::SpawnContext context;
    context.ptys = s.ptys;
    if (s.environment) context.environment = *s.environment;
    context.managed_root = APP_DATA_DIR.get();
    context.emit = event_sender(app, terminal::kDataEvent);
    co_return co_await terminal::terminal_spawn(state->terminal, std::move(context));
}

runtime::Task<CommandAnswer> terminal_write_command(std::vector<std::uint8_t> data, std::shared_ptr<AppState> state) {
    return terminal::terminal_write(state->terminal, std::move(data));
}

runtime::Task<CommandAnswer> terminal_resize_command(std::uint16_t cols, std::uint16_t rows,
                                                     std::shared_ptr<AppState> state) {
    return terminal::terminal_resize(state->terminal, cols, rows);
}

runtime::Task<CommandAnswer> terminal_kill_command(std::shared_ptr<AppState> state) {
    return terminal::terminal_kill(state->terminal);
}

std::vector<CommandSpec> command_list() {
    using Text = std::string;
    using Texts = std::vector<std::string>;
    using Bytes = std::vector<std::uint8_t>;
    return {
        // Synchronous: run on the main thread.
        sync("app_exit", app_exit, app()),
        sync("app_is_ready", app_is_ready, state()),
        sync("get_default_polish_prompt", get_default_polish_prompt_command),
        sync("hide_floating", floating_command<hide_floating>, app()),
        sync("floating_activate", floating_command<floating_activate>, app()),
        sync("floating_deactivate", floating_command<floating_deactivate>, app()),
        sync("show_floating_noactivate", floating_command<show_floating_noactivate>, app()),
        sync("open_privacy_settings", open_privacy_settings_command, arg<Text>("panel")),

        // Settings.
        blocking("get_config", get_config_command, app(), state(), opt<bool>("withHistory")),
        blocking("get_config_notice", get_config_notice_command, app(), state()),
        with_payload_limit(blocking("update_config", update_config_command, app(), state(),
                                    arg<json::Value>("partial"), opt<json::Value>("expected"),
                                    opt<bool>("withHistory")),
                           kDocumentPayloadBytes),
        // A chat's record holds its whole conversation.
        with_payload_limit(blocking("add_history_record", add_history_record_command, app(), state(),
                                    arg<HistoryRecord>("record")),
                           kDocumentPayloadBytes),
        // 清空 names every record of a long history.
        with_payload_limit(blocking("remove_history_records", remove_history_records_command, app(), state(),
                                    arg<Texts>("ids")),
                           kListPayloadBytes),
        blocking("set_history_quality", set_history_quality_command, app(), state(), arg<Text>("id"),
                 arg<bool>("poorQuality")),
        blocking("get_history", get_history_command, app(), state(), arg<std::uint64_t>("offset"),
                 arg<std::uint64_t>("limit")),
        blocking("get_history_ids", get_history_ids_command, app(), state()),
        blocking("get_settings_unsaved", get_settings_unsaved_command, app(), state()),
        with_payload_limit(blocking("export_dictionary", export_dictionary_command, app(), arg<Texts>("words")),
                           kListPayloadBytes),
        with_payload_limit(blocking("dictionary_sent_counts", dictionary_sent_counts_command,
                                    arg<std::vector<DictionaryWord>>("words")),
                           kListPayloadBytes),
        blocking("set_api_key", set_api_key_command, app(), arg<Text>("provider"), arg<Text>("key")),
        blocking("get_api_key", get_api_key_command, app(), arg<Text>("provider")),

        // Dictation session and hotkeys.
        async("start_session", start_session_command, app(), state(), arg<session::SessionConfig>("config")),
        async("stop_session", stop_session_command, app(), state()),
        async("cancel_session", cancel_session_command, app(), state()),
        async("send_chat_message", send_chat_message_command, app(), state(), arg<Text>("text")),
        async("trigger_chat_mode", trigger_chat_mode_command, app(), state()),
        async("clear_chat_history", clear_chat_history_command, app(), state()),
        blocking("register_hotkeys", register_hotkeys_command, app(), state(), arg<HotkeyConfig>("config")),
        blocking("update_hotkeys", update_hotkeys_command, app(), state(), arg<HotkeyConfig>("config")),
        blocking("set_shortcut_capture", set_shortcut_capture_command, app(), state(), arg<bool>("capturing")),

        // Text injection and dictionary learning.
        async("inject_text", inject_text_command, app(), state(), arg<Text>("text")),
        blocking("undo_auto_dictionary", undo_auto_dictionary_command, app(), state(), arg<Texts>("ids")),

        // Agent tools.
        async("abort_tool_execution", abort_tool_execution_command, state()),
        async("tool_confirm_response", tool_confirm_response_command, arg<Text>("requestId"), arg<bool>("approved"),
              state()),

        // Account sign-in.
        async("auth_login", sign_in_flow_command<auth::auth_login>, app(), state()),
        async("auth_login_feishu", sign_in_flow_command<auth::auth_login_feishu>, app(), state()),
        blocking("auth_logout", sign_in_command<auth::auth_logout>, app(), state()),
        blocking("auth_get_status", sign_in_command<auth::auth_get_status>, app(), state()),
        blocking("auth_refresh_if_needed", sign_in_command<auth::auth_refresh_if_needed>, app(), state()),
        blocking("auth_feishu_available", auth_feishu_available_command, app(), state()),

        // Data collection and upload.
        async("sync_collected_data", sync_collected_data_command, app(), state()),
        blocking("export_collected_data", data_folder_command<data_collector::export_collected_data>, state()),
        blocking("get_collection_stats", data_folder_command<data_collector::get_collection_stats>, state()),
        blocking("clear_collected_data", data_folder_command<data_collector::clear_collected_data>, state()),

        // Audio, models, polishing.
        blocking("list_audio_devices", list_audio_devices_command, app(), state()),
        blocking("set_audio_device", set_audio_device_command, app(), state(), arg<Text>("deviceId")),
        blocking("get_stt_models", get_stt_models_command, app(), state()),
        blocking("delete_stt_model", delete_stt_model_command, app(), state(), arg<Text>("modelId")),
        blocking("open_models_dir", open_models_dir_command, app()),
        blocking("get_vad_status", get_vad_status_command, app(), state()),
        blocking("download_stt_model", download_stt_model_command, app(), state(), arg<Text>("modelId")),
        blocking("cancel_stt_download", cancel_stt_download_command, app(), state(), arg<Text>("modelId")),
        blocking("get_stt_downloads", get_stt_downloads_command),
        blocking("polish_text", polish_text_command, app(), state(), arg<Text>("text"), arg<PolishConfig>("config")),

        // Status, permissions, start at login.
        async("get_app_status", get_app_status, state()),
        async("request_platform_permissions", request_platform_permissions_command, app()),
        blocking("get_autostart", get_autostart_command, app()),
        blocking("set_autostart", set_autostart_command, app(), arg<bool>("enabled")),
        // Whether a tray shows the icon, so that a page never hides its window out of reach.
        blocking("get_tray_shown", get_tray_shown_command, app()),
        // The shortcuts a keyboard change cost, for a window that starts after it was told.
        blocking("get_lost_hotkeys", get_lost_hotkeys_command, app()),

        // Embedded terminal.
        async("terminal_spawn", terminal_spawn_command, app(), state()),
        with_payload_limit(async("terminal_write", terminal_write_command, arg<Bytes>("data"), state()),
                           kListPayloadBytes),
        async("terminal_resize", terminal_resize_command, arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"),
              state()),
        async("terminal_kill", terminal_kill_command, state()),

        // Feishu.
        blocking("feishu_check_cli", feishu_check_cli_command, app()),
        blocking("feishu_list_chats", feishu_list_chats_command, app()),
        blocking("feishu_send_reply", feishu_send_reply_command, app(), arg<Text>("chatId"), arg<Text>("text")),
        blocking("feishu_auth_status", feishu_auth_status_command, app()),
        blocking("feishu_search_contacts", feishu_search_contacts_command, app(), arg<Text>("query")),
        blocking("feishu_open_window", feishu_open_window_command, app()),
        async("feishu_start_watcher", feishu_start_watcher_command, app(), state()),
        async("feishu_stop_watcher", feishu_stop_watcher_command, state()),
        async("feishu_fetch_inbox", feishu_fetch_inbox_command, arg<Text>("userOpenId"), state(), app()),
        async("feishu_fetch_messages", feishu_fetch_messages_command, arg<Text>("chatId"), arg<std::uint32_t>("limit"),
              opt<Text>("chatName"), state(), app()),
        async("feishu_generate_reply", feishu_generate_reply_command,
              arg<std::vector<feishu::LarkMessage>>("messages"), arg<Text>("userOpenId"), state(), app()),
        async("feishu_lark_cli_status", feishu_lark_cli_status_command, app(), state()),
        async("feishu_install_lark_cli", feishu_install_lark_cli_command, app(), state()),
        blocking("feishu_lark_cli_install_stage", feishu_lark_cli_install_stage_command),
        async("feishu_uninstall_lark_cli", feishu_uninstall_lark_cli_command, app(), state()),
    };
}

}  // namespace

std::shared_ptr<const CommandTable> all_commands() {
    static const std::shared_ptr<const CommandTable> table = make_command_table(command_list());
    return table;
}

}  // namespace talvo::lib
