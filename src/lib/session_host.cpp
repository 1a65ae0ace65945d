#include "lib/session_host.hpp"

#include "lib/settings_host.hpp"
#include "platform/audio/audio_input.hpp"

namespace talvo::lib {
namespace {

class AppSessionHost final : public session::SessionHost {
public:
    AppSessionHost(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state)
        : app_(std::move(app)), settings_(*app_, std::move(state)) {}

    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        return app_->shell().emit(event, payload_json);
    }
    platform::shell::Shell& shell() override { return app_->shell(); }
    CredentialStore& credentials() override { return app_->credentials(); }
    SettingsHost& settings() override { return settings_; }
    std::shared_ptr<platform::audio::AudioHost> audio() override {
        if (const auto& host = app_->subsystems().audio) return host;
        return platform::audio::system_host();
    }
    const session::SessionServices& services() const override { return app_->subsystems().session; }

private:
    std::shared_ptr<AppHandle> app_;
    AppSettingsHost settings_;
};

}  // namespace

session::SessionManager session_manager(AppHandle& app, std::shared_ptr<AppState> state) {
    auto host = std::make_shared<AppSessionHost>(app.shared_from_this(), state);
    return {std::move(host), std::move(state)};
}

}  // namespace talvo::lib
