#include "lib/startup_tasks.hpp"

#include <atomic>

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "config/credential_store.hpp"
#include "config/store.hpp"
#include "base/logging.hpp"
#include "lib/settings_host.hpp"
#include "runtime/sync.hpp"
#include "session/start.hpp"
#include "stt/engine.hpp"
#include "stt/model_manager.hpp"

namespace talvo::lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "talvo_lib";

// The platform's focus monitor: nothing to watch here.
runtime::Task<void> platform_focus_monitor(SharedAtomic<bool>) { co_return; }

}  // namespace

runtime::Task<void> focus_monitor_task(SharedAtomic<bool> focus_flag) {
    co_await platform_focus_monitor(std::move(focus_flag));
}

runtime::Task<void> prewarm_stt_engine(std::shared_ptr<AppHandle> app, bool chosen) {
    auto state = app->state();
    if (!state) co_return;
    auto config = state->config;
    auto engine_slot = state->stt_engine;
    const fs::path app_data_dir = state->app_data_dir;
    state.reset();

    AppConfig settings;
    {
        auto guard = co_await config->lock();
        settings = clone_app_config(*guard);
    }
    if (settings.stt.provider == "volc" && settings.volc_asr.enabled) {
        log::debug(kLog, "STT provider is Volc cloud, skipping engine pre-warm");
        co_return;
    }
    const std::string model_id = settings.stt.model_id.empty() ? kDefaultModelId : settings.stt.model_id;
    // A Whisper model is large: a start need not load it before a
    // dictation asks for it, but checks it now (in a child, once per
    // upgrade or new files), or its first dictation's start would wait for
    // that check. One just chosen is built now.
    const bool check_only = !chosen && stt::is_whisper_model(model_id);

    auto recognizer = app->subsystems().recognizer;
    if (!recognizer) {
        log::debug(kLog, "The local recognizer is not available yet; skipping engine pre-warm");
        co_return;
    }
    const fs::path models_dir = app_data_dir / "models";
    auto dir = recognizer->model_path(models_dir, model_id);
    if (!dir) co_return;
    const auto files = session::local_model_files(*dir, model_id);
    if (!files) co_return;
    const WarmupEngineConfig engine_config{model_id,  settings.stt.language, files->model, files->tokens,
                                           models_dir, files->encoder,       files->decoder};

    if (check_only) {
        auto check = [recognizer, engine_config] { return recognizer->check_model(engine_config); };
        auto checked = co_await runtime::spawn_blocking(std::move(check));
        if (!checked) {
            log::warn(kLog, "The model check at start-up panicked: {}", checked.error().message());
        } else if (!checked.value()) {
            log::warn(kLog, "The model check at start-up failed: {}", checked.value().error().display());
        } else {
            log::info(kLog, "Model {} checked at start-up", model_id);
        }
        co_return;
    }

    log::info(kLog, "Pre-warming STT engine for model {}", model_id);
    const std::uint64_t deletions = stt::model_deletions();
    auto build = [recognizer, engine_config] { return recognizer->create_engine(engine_config); };
    auto built = co_await runtime::spawn_blocking(std::move(build));
    if (!built) {
        log::warn(kLog, "Pre-warm task panicked: {}", built.error().message());
        co_return;
    }
    auto& engine = built.value();
    if (!engine) {
        log::warn(kLog, "Failed to pre-warm STT engine: {}", engine.error().display());
        co_return;
    }
    {
        // A deletion meanwhile: the files it was built from may be gone, and
        // the deletion has emptied the cache already or will.
        auto guard = co_await engine_slot->lock();
        if (stt::model_deletions() != deletions) {
            log::info(kLog, "A model was deleted while the STT engine was pre-warmed; it is not kept");
            co_return;
        }
        *guard = std::move(engine.value());
    }
    log::info(kLog, "STT engine pre-warmed successfully");
}

namespace {
// Set while a watcher runs: one at a time.
std::atomic<bool> g_keyring_watched{false};
}  // namespace

runtime::Task<void> watch_unreadable_keyring(std::shared_ptr<AppHandle> app) {
    // A look is one search on the session bus: cheap enough to repeat
    // while the user has keys they cannot use, or keys kept in the file.
    constexpr auto kLookEvery = std::chrono::seconds(3);
    g_keyring_watched.store(true);
    auto look = [app] {
        AppSettingsHost host(*app, app->state());
        const bool readable = take_keys_once_readable(host);
        return move_kept_keys_into_keyring(host) && readable;
    };
    for (bool first = true;; first = false) {
        if (!first) co_await runtime::sleep(kLookEvery);
        auto done = co_await runtime::spawn_blocking(look);
        if (done && !done.value()) continue;
        g_keyring_watched.store(false);
        // A key refused while this ended is not left unwatched.
        auto after = co_await runtime::spawn_blocking(look);
        if (!after || after.value() || g_keyring_watched.exchange(true)) co_return;
    }
}

void watch_keyring(AppHandle& app) {
    if (!g_keyring_watched.exchange(true)) runtime::spawn(app.executor(), watch_unreadable_keyring(app.shared_from_this()));
}

runtime::Task<void> startup_auto_sync(std::shared_ptr<AppHandle> app) {
    auto state = app->state();
    if (!state) co_return;
    // After a long sleep or overnight the token has run out: renewed before
    // the sync reads the expiry and the token.
    auto renew = [app] { app->credentials().renew_token(); };
    (void)co_await runtime::spawn_blocking(std::move(renew));
    bool enabled = false;
    std::shared_ptr<const fs::path> data_dir;
    {
        auto guard = co_await state->config->lock();
        enabled = guard->general.cloud_sync_enabled;
        data_dir = state->data_dir;
    }
    if (!enabled) {
        log::debug(kLog, "Cloud sync disabled, skipping auto-sync");
        co_return;
    }
    auto sync = app->subsystems().cloud_sync;
    if (!sync) {
        log::debug(kLog, "Cloud sync is not available yet; skipping auto-sync");
        co_return;
    }
    co_await sync->run(state->config, *data_dir);
}

}  // namespace talvo::lib
