#pragma once
// A settings host for tests and benchmarks: the live settings in memory, an
// in-memory credential store, and a record of the events, cloud syncs and
// save dialogs the commands asked for. Every emit reports failure, which the
// commands must shrug off.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/commands.hpp"
#include "config/credential_store.hpp"
#include "config/store.hpp"
#include "platform/credentials/memory_credentials.hpp"

namespace talvo::test {

class FakeSettingsHost : public SettingsHost {
public:
    explicit FakeSettingsHost(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::filesystem::path app_data_dir() const override { return dir_; }
    std::filesystem::path data_dir() const override { return dir_ / "data"; }
    CredentialStore& credentials() override { return store_; }
    void with_settings(const std::function<void(AppConfig&)>& f) override {
        std::lock_guard lock(mutex_);
        f(live);
    }
    bool emit(std::string_view event, const std::string& payload) override {
        events.push_back(std::string(event) + " " + payload);
        return false;  // a failed emit changes nothing
    }
    void start_cloud_sync() override { ++syncs; }
    std::optional<std::string> save_file_dialog(const SaveDialog& d) override {
        dialogs.push_back(d.suggested_name + "|" + d.filter_name + "|" + d.extension);
        return dialog_answer;
    }

    AppConfig live = default_app_config();
    std::vector<std::string> events;
    int syncs = 0;
    std::vector<std::string> dialogs;
    std::optional<std::string> dialog_answer;
    // The credential store's facility, for scripting its failures.
    std::shared_ptr<platform::credentials::MemoryFacility> facility =
        std::make_shared<platform::credentials::MemoryFacility>();

private:
    std::filesystem::path dir_;
    std::mutex mutex_;
    CredentialStore store_{facility};
};

}  // namespace talvo::test
