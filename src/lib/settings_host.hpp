#pragma once
// The settings commands' view of the running application: the live settings
// under the state's asynchronous lock, events through the shell, the
// credential store, the save dialog and the cloud-sync hook.
//
// with_settings() and save_file_dialog() wait on the calling thread: run the
// settings commands on the blocking pool, never on a runtime worker.

#include <memory>

#include "config/commands.hpp"
#include "lib/app_handle.hpp"

namespace talvo::lib {

class AppSettingsHost final : public SettingsHost {
public:
    // `state` may be null for the commands that need only the credential
    // store or the dialog (set_api_key, get_api_key, export_dictionary).
    AppSettingsHost(AppHandle& app, std::shared_ptr<AppState> state);

    std::filesystem::path app_data_dir() const override;
    std::filesystem::path data_dir() const override;
    CredentialStore& credentials() override;
    void with_settings(const std::function<void(AppConfig&)>& f) override;
    bool emit(std::string_view event, const std::string& payload) override;
    void start_cloud_sync() override;
    std::optional<std::string> save_file_dialog(const SaveDialog& dialog) override;

private:
    AppHandle& app_;
    std::shared_ptr<AppState> state_;
};

}  // namespace talvo::lib
