#include "lib/setup.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "config/file_io.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "hotkey/hotkeys.hpp"
#include "lib/app_data_dir.hpp"
#include "base/logging.hpp"
#include "lib/startup_tasks.hpp"
#include "status/status.hpp"
#include "feishu/commands.hpp"
#include "feishu/watcher.hpp"
#include "terminal/terminal.hpp"
#include "tray/tray.hpp"

namespace talvo::lib {

namespace fs = std::filesystem;
namespace shell = platform::shell;

namespace {

constexpr std::string_view kLog = "talvo_lib";
constexpr shell::Rgba kTransparent{0, 0, 0, 0};

// A new folder is the user's alone, as the settings store makes it.
Result<void> create_app_data_dir(const fs::path& dir) {
    std::error_code ec;
    const bool existed = fs::is_directory(dir, ec);
    if (!existed) {
        fs::create_directories(dir, ec);
        if (ec) {
            return IoError::other(fmt::format("无法创建数据文件夹 {}：{} (os error {})", dir.string(), ec.message(),
                                              ec.value()));
        }
        fs::permissions(dir, fs::perms::owner_all, ec);
    }
    return {};
}

// The window and its web view both fully transparent; the web view only
// when the window took it.
void clear_background(shell::Window& w) {
    if (w.set_background_color(kTransparent)) (void)w.set_webview_background_color(kTransparent);
}

void no_activate(AppHandle& app, shell::Window& w) {
    if (const auto& apply = app.subsystems().apply_no_activate) {
        apply(w);
    } else {
        log::debug(kLog, "Window {} stays activatable: the no-activate style is not available yet", w.label());
    }
}

// Each step runs even when the one before it failed; failures are dropped.
void style_windows(shell::Shell& shell, AppHandle& app) {
    if (auto w = shell.window("floating")) {
        (void)w->set_shadow(false);
        clear_background(*w);
        (void)w->set_focusable(false);
        (void)w->set_ignore_cursor_events(true);
        no_activate(app, *w);
    }
    if (auto w = shell.window("fallback")) {
        (void)w->set_shadow(false);
        clear_background(*w);
    }
    if (auto w = shell.window("chat")) {
        (void)w->set_shadow(false);
        clear_background(*w);
        (void)w->set_focusable(false);
        no_activate(app, *w);
    }
}

void spawn(AppHandle& app, runtime::Task<void> task) { runtime::spawn(app.executor(), std::move(task)); }

// The close action lives in the settings, read under their lock.
runtime::Task<void> close_by_settings(std::weak_ptr<AppHandle> weak, std::string label) {
    auto app = weak.lock();
    auto state = app ? app->state() : nullptr;
    if (!state) co_return;
    GeneralConfig general;
    {
        auto guard = co_await state->config->lock();
        general = guard->general;
    }
    if (app->has_shell()) tray::close_window(app->shell(), label, general);
}

// The Feishu window's page stops its watcher and its terminal in clean-ups
// that a destroyed page never runs.
runtime::Task<void> end_window_work(std::weak_ptr<AppHandle> weak, std::string label) {
    if (label != feishu::kFeishuWindowLabel) co_return;
    auto app = weak.lock();
    auto state = app ? app->state() : nullptr;
    if (!state) co_return;
    log::info(kLog, "The Feishu window is gone: ending its watcher and its terminal");
    co_await feishu::stop_watcher(state->feishu_watcher);
    (void)co_await terminal::terminal_kill(state->terminal);
}

}  // namespace

void follow_window_closes(shell::Shell& shell, AppHandle& app) {
    std::weak_ptr<AppHandle> weak = app.shared_from_this();
    shell.on_close_requested([weak](std::string_view label) {
        if (auto a = weak.lock()) spawn(*a, close_by_settings(weak, std::string(label)));
    });
    shell.on_window_gone([weak](std::string_view label) {
        if (auto a = weak.lock()) spawn(*a, end_window_work(weak, std::string(label)));
    });
}

Result<void> app_setup(shell::Shell& shell, AppHandle& app) {
    auto dir = shell.app_data_dir();
    if (!dir) return dir.take_error();
    if (auto made = create_app_data_dir(*dir); !made) return made;
    // Saves of an earlier talvo that died before their rename: this one has
    // written nothing yet, and holds the folder alone.
    if (const auto swept = sweep_save_temporaries(*dir, std::filesystem::file_time_type::clock::now()); swept > 0) {
        log::info(kLog, "Removed {} unfinished saves' temporary files", swept);
    }

    auto loaded = load_config(*dir, app.credentials());
    note_unwritable_folder(*dir);
    AppConfig settings;
    if (loaded) {
        settings = std::move(*loaded);
    } else {
        log::warn(kLog, "Failed to load config from disk, using defaults", {{"error", loaded.error().display()}});
        settings = default_app_config();
    }

    auto state = std::make_shared<AppState>(
        build_app_state(clone_app_config(settings), *dir, app.subsystems().state));
    app.manage(state);

    (void)shell.emit("app:ready", "null");
    (void)shell.emit("app:status", json::to_compact(app_status_to_value(build_app_status())));

    if (const auto& register_shortcuts = app.subsystems().register_global_shortcuts) {
        // One record per shortcut that failed; the others are registered.
        if (auto r = register_shortcuts(app, settings.hotkey); !r) {
            const std::string& failures = r.error().detail();
            const std::string_view separator = hotkey::kFailureSeparator;
            for (std::size_t start = 0; start <= failures.size();) {
                const std::size_t end = std::min(failures.find(separator, start), failures.size());
                log::warn(kLog, "Failed to pre-register hotkeys at startup: {}", failures.substr(start, end - start));
                start = end + separator.size();
            }
        }
    } else {
        log::info(kLog, "Global hotkeys are not available yet; starting without them");
    }

    APP_DATA_DIR.set(*dir);

    if (const auto& build_tray = app.subsystems().build_tray_menu) {
        if (auto r = build_tray(app); !r) return r;
    } else {
        log::info(kLog, "The tray menu is not available yet; starting without it");
    }

    follow_window_closes(shell, app);

    const auto& watch_clipboard = app.subsystems().watch_clipboard;
    if (watch_clipboard && state->clipboard_history) {
        spawn(app, watch_clipboard(app.shared_from_this(), state->clipboard_history));
    } else {
        log::info(kLog, "The clipboard history is not available yet; not watching the clipboard");
    }
    spawn(app, focus_monitor_task(state->focus_flag));

    style_windows(shell, app);

    spawn(app, prewarm_stt_engine(app.shared_from_this()));
    spawn(app, startup_auto_sync(app.shared_from_this()));
    watch_keyring(app);
    return {};
}

}  // namespace talvo::lib
