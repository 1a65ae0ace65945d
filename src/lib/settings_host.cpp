#include "lib/settings_host.hpp"

#include <future>

#include "base/logging.hpp"

namespace talvo::lib {

namespace {
constexpr std::string_view kLog = "talvo_lib::lib::settings";
}

AppSettingsHost::AppSettingsHost(AppHandle& app, std::shared_ptr<AppState> state)
    : app_(app), state_(std::move(state)) {}

std::filesystem::path AppSettingsHost::app_data_dir() const { return state_ ? state_->app_data_dir : std::filesystem::path(); }

std::filesystem::path AppSettingsHost::data_dir() const { return state_ ? *state_->data_dir : std::filesystem::path(); }

CredentialStore& AppSettingsHost::credentials() { return app_.credentials(); }

void AppSettingsHost::with_settings(const std::function<void(AppConfig&)>& f) {
    auto guard = state_->config->blocking_lock();
    f(*guard);
}

bool AppSettingsHost::emit(std::string_view event, const std::string& payload) {
    return app_.shell().emit(event, payload).ok();
}

void AppSettingsHost::start_cloud_sync() {
    const auto& sync = app_.subsystems().cloud_sync;
    if (!sync) {
        log::debug(kLog, "Cloud sync is not available yet; skipping the background sync");
        return;
    }
    runtime::spawn(app_.executor(), sync->run(state_->config, data_dir()));
}

std::optional<std::string> AppSettingsHost::save_file_dialog(const SaveDialog& dialog) {
    platform::shell::SaveDialogOptions options;
    options.file_name = dialog.suggested_name;
    options.filters.push_back({dialog.filter_name, {dialog.extension}});
    auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto answered = chosen->get_future();
    app_.shell().save_file_dialog(options, [chosen](std::optional<std::filesystem::path> path) {
        chosen->set_value(std::move(path));
    });
    auto path = answered.get();
    if (!path) return std::nullopt;
    return path->string();
}

}  // namespace talvo::lib
