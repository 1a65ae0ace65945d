#include "session/start.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/uuid.hpp"
#include "config/json_codec.hpp"
#include "config/store.hpp"
#include "context/context.hpp"
#include "platform/window/window_system.hpp"
#include "runtime/sync.hpp"
#include "session/chat.hpp"
#include "session/stop.hpp"
#include "stt/model_manager.hpp"

namespace talvo::json {

template <>
struct Describe<session::SessionMode> {
    static constexpr auto desc =
        enumeration(std::pair{session::SessionMode::PushToTalk, std::string_view("push_to_talk")},
                    std::pair{session::SessionMode::Toggle, std::string_view("toggle")});
};

template <>
struct Describe<session::SessionConfig> {
    using R = session::SessionConfig;
    static constexpr auto desc = record<R>("SessionConfig",
                                           field("mode", &R::mode),
                                           field("enablePolish", &R::enable_polish),
                                           field("enableTranslation", &R::enable_translation).or_default(),
                                           field("enableChat", &R::enable_chat).or_default());
};

}  // namespace talvo::json

namespace talvo::session {

TALVO_JSON_DEFINE(SessionMode)
TALVO_JSON_DEFINE(SessionConfig)

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "talvo_lib::session";

// How many hot words the log shows.
constexpr std::size_t kHotwordPreview = 5;

// Reading the relay's token may wait on a renewal of the sign-in (the
// account host slow or not answering). The start waits this long for it,
// not more: past it the dictation is refused with the reason at once,
// before the microphone would open late and lose the first words.
constexpr auto kCredentialsPatience = std::chrono::seconds(2);
constexpr const char* kCredentialsLate = "登录凭据正在续期，暂时无法使用云端语音识别，请稍后再试";

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string join(const std::vector<std::string>& parts, std::size_t count, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size() && i < count; ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// The cloud recognizer's settings; `unresolved` gets why its endpoint could
// not be resolved.
stt::VolcStreamConfig cloud_config(const AppConfig& settings, CredentialStore& credentials,
                                   const ServiceOrigins& origins, std::optional<AppError>& unresolved) {
    std::vector<std::string> hotwords = stt::volc_hotwords(settings.dictionary.words);
    log::info(kLog, "Building Volc STT config with dictionary hotwords",
              {{"hotword_count", hotwords.size()},
               {"language", settings.stt.language},
               {"resource_id", settings.volc_asr.resource_id}});
    // The words are the user's own: shown only when tracing is asked for.
    log::trace(kLog, "Volc STT hotwords", {{"hotword_preview", join(hotwords, kHotwordPreview, "、")}});

    stt::VolcStreamConfig volc;
    if (auto endpoint = resolve_asr_endpoint(settings, credentials, origins)) {
        volc.endpoint = endpoint->url;
        volc.app_id = endpoint->app_id;
        volc.access_token = endpoint->access_token;
        volc.resource_id = endpoint->resource_id;
        volc.bearer_token = endpoint->bearer_token;
    } else {
        // The dictation fails with this reason instead of trying the relay
        // without credentials, whose refusal would hide it.
        log::warn(kLog, "Volc ASR endpoint 解析失败（连接会失败）: {}", endpoint.error().display());
        unresolved = endpoint.take_error();
    }
    volc.language = settings.stt.language;
    volc.hotwords = std::move(hotwords);
    return volc;
}

stt::SttEngineConfig local_config(const AppConfig& settings, const fs::path& app_data_dir) {
    stt::SttEngineConfig engine;
    engine.model_id = settings.stt.model_id.empty() ? std::string(stt::kDefaultModelId) : settings.stt.model_id;
    engine.language = settings.stt.language;
    const auto folder = stt::model_path(stt::models_dir_in(app_data_dir), engine.model_id);
    if (!folder) return engine;  // not installed: the recognizer's stub
    if (const auto files = local_model_files(*folder, engine.model_id)) {
        engine.model_path = files->model.string();
        engine.tokens_path = files->tokens.string();
        engine.encoder_path = files->encoder.string();
        engine.decoder_path = files->decoder.string();
    }
    return engine;
}

struct Foreground {
    platform::window::WindowHandle window = 0;
    ForegroundContext context;
};

Foreground read_foreground(const std::shared_ptr<platform::window::WindowSystem>& windows,
                           const std::shared_ptr<platform::focus::FocusProbe>& focus, bool want_selection) {
    Foreground out;
    if (!windows) return out;
    if (auto w = windows->foreground_window()) out.window = *w;
    out.context = context::capture_foreground_context(*windows, out.window, want_selection, focus.get());
    return out;
}

}  // namespace

std::optional<fs::path> find_model_file(const fs::path& folder, std::string_view pattern) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (name.find(pattern) != std::string::npos) return it->path();
    }
    return std::nullopt;
}

std::optional<LocalModelFiles> local_model_files(const fs::path& folder, std::string_view model_id) {
    LocalModelFiles files;
    if (stt::is_whisper_model(model_id)) {
        auto encoder = find_model_file(folder, "encoder");
        auto decoder = find_model_file(folder, "decoder");
        auto tokens = find_model_file(folder, "tokens");
        if (!encoder || !decoder || !tokens) return std::nullopt;
        files.encoder = std::move(*encoder);
        files.decoder = std::move(*decoder);
        files.tokens = std::move(*tokens);
        return files;
    }
    files.model = folder / "model.onnx";
    files.tokens = folder / "tokens.txt";
    if (!file_exists(files.model) || !file_exists(files.tokens)) return std::nullopt;
    return files;
}

vad::VadConfig vad_model_path(const fs::path& app_data_dir) {
    vad::VadConfig config;  // the session's values are the defaults
    if (auto model = stt::model_path(stt::models_dir_in(app_data_dir), stt::kSileroVadId)) {
        config.model_path = model->string();
    }
    return config;
}

SessionSttConfig build_stt_config(const AppConfig& settings, const fs::path& app_data_dir,
                                  CredentialStore& credentials, const ServiceOrigins& origins) {
    SessionSttConfig out;
    if (settings.stt.provider == "volc" && settings.volc_asr.enabled) {
        out.volc = cloud_config(settings, credentials, origins, out.volc_unresolved);
    } else {
        out.engine = local_config(settings, app_data_dir);
    }
    return out;
}

runtime::Task<Result<void>> start_session(SessionManager session, SessionConfig config) {
    AppState& st = *session.state;
    auto host = session.host;
    const auto refused = [](SessionState state) {
        return AppError::session(fmt::format("Cannot start session from state: {}", session_state_display(state)));
    };

    // A start while a session runs is refused before the window is read.
    {
        auto guard = co_await st.session_state->lock();
        if (*guard != SessionState::Idle) co_return fail(refused(*guard));
    }

    if (config.enable_chat) load_chat_page(*host);
    auto windows = host->services().windows;
    auto focus = host->services().focus;
    const bool want_selection = config.enable_chat;
    auto read = [windows, focus, want_selection] { return read_foreground(windows, focus, want_selection); };
    runtime::JoinResult<Foreground> captured = co_await runtime::spawn_blocking(std::move(read));
    Foreground foreground = captured ? std::move(captured.value()) : Foreground{};

    // The lock was let go while the window was read, and other starts may
    // have passed the check meanwhile: the state is checked again in the
    // hold that announces Recording, so exactly one of them wins. Only the
    // winner touches the session's window, context, modes and transcript, and
    // what a stop reads first is in place before Recording is announced. The
    // session's generation, and the start it waits for, are taken in the
    // same hold: a stop reads the generation under that lock, so it sees
    // either Idle or this session.
    std::uint64_t generation = 0;
    Result<void> announced;
    auto microphone = std::make_shared<CaptureStop>();
    {
        auto guard = co_await st.session_state->lock();
        if (*guard != SessionState::Idle) co_return fail(refused(*guard));
        st.target_hwnd->store(foreground.window);
        log::debug(kLog, "start_session: saved target_hwnd=0x{:x}", foreground.window);
        st.target_pid->store(0);
        log::debug(kLog, "start_session: saved target_pid={}", 0);
        log::debug(kLog, "start_session: context app={} title={} selected={}", foreground.context.app_name,
                   foreground.context.window_title, foreground.context.selected_text.has_value());
        {
            auto context = co_await st.foreground_context->lock();
            *context = std::move(foreground.context);
        }
        st.translation_mode->store(config.enable_translation);
        st.chat_mode->store(config.enable_chat);
        {
            auto started = co_await st.recording_started->lock();
            *started = std::chrono::steady_clock::now();
        }
        {
            auto transcript = co_await st.transcript->lock();
            transcript->clear();
        }
        st.pipeline_ready->send_modify([&](PipelineReadiness& r) {
            generation = st.pipeline_generation->fetch_add(1) + 1;
            r.started = std::max(r.started, generation);
            r.microphone = microphone;
        });
        st.session_generation->fetch_add(1);
        announced = store_and_announce(*host, *guard, state_only(SessionState::Recording));
    }
    if (!announced) {
        mark_start_finished(st, generation);  // no pipeline start follows
        co_return announced;
    }
    {
        auto guard = co_await st.last_session_id->lock();
        *guard = uuid_v4();
    }

    AppConfig settings;
    {
        auto guard = co_await st.config->lock();
        settings = clone_app_config(*guard);
    }
    const fs::path app_data_dir = st.app_data_dir;
    vad::VadConfig vad = vad_model_path(app_data_dir);
    auto build = [host, settings, app_data_dir] {
        return build_stt_config(settings, app_data_dir, host->credentials(), host->services().origins);
    };
    SessionSttConfig stt;
    const bool reads_token = settings.stt.provider == "volc" && settings.volc_asr.enabled && settings.volc_asr.use_builtin;
    if (reads_token) {
        auto built = co_await runtime::timeout(kCredentialsPatience, runtime::spawn_blocking(std::move(build)));
        if (!built) {
            log::warn(kLog, "start_session: the relay's credentials did not come in time; the start is refused");
            stt.volc_unresolved = AppError::auth(kCredentialsLate);
        } else if (*built) {
            stt = std::move(built->value());
        }
    } else {
        runtime::JoinResult<SessionSttConfig> built = co_await runtime::spawn_blocking(std::move(build));
        if (built) stt = std::move(built.value());
    }
    if (const auto& program = host->services().model_check_program; !program.empty()) {
        const double scale = std::chrono::duration<double>(runtime::scaled_here(std::chrono::seconds(1))).count();
        stt.engine.check =
            stt::ModelCheck{program, stt::model_check_record(stt::models_dir_in(app_data_dir)), scale};
    }
    log::info(kLog, "STT provider resolved",
              {{"configured", settings.stt.provider},
               {"active", stt.volc ? "volc_asr (cloud)" : "sensevoice (local)"}});

    PipelineInputs inputs;
    inputs.stop = std::move(microphone);
    inputs.audio = host->audio();
    if (settings.audio.device_id && !settings.audio.device_id->empty()) inputs.device = *settings.audio.device_id;
    inputs.vad = std::move(vad);
    inputs.stt = std::move(stt);
    inputs.speech_library = host->services().speech_library;
    inputs.volc_trusted_ca_pem = host->services().volc_trusted_ca_pem;
    // A recognizer or a microphone that fails while the user still speaks
    // ends the recording at once; the microphone tells on its own thread.
    // Held weakly: the pipeline that keeps this lives in the state.
    inputs.failure = std::make_shared<RecognitionFailure>(
        [weak_host = std::weak_ptr(host), weak_state = std::weak_ptr(session.state), generation,
         executor = runtime::this_executor()] {
            SessionManager owner{weak_host.lock(), weak_state.lock()};
            if (owner.host && owner.state && executor) {
                runtime::spawn(*executor, end_recording_after_failure(std::move(owner), generation));
            }
        });
    runtime::spawn(pipeline_init_task(session, std::move(inputs), generation));
    co_return Result<void>();
}

}  // namespace talvo::session
