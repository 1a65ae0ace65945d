#include "config/commands.hpp"

#include <optional>
#include <vector>

#include "config/credential_store.hpp"
#include "config/file_io.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "config/setting_names.hpp"
#include "config/store.hpp"
#include "status/status.hpp"

namespace talvo {
namespace {

// The sign-in tokens and the service keys are the system's own; a provider
// key command must not be a way for a window to read or overwrite them.
bool reserved_secret(std::string_view name) {
    return name.empty() || name == "oauth_access_token" || name == "oauth_refresh_token" || name == kAiApiKeySecret ||
           name == kVolcAccessTokenSecret;
}

AppError reserved_error(std::string_view name) {
    if (name.empty()) return AppError::config("a provider name is required");
    return AppError::config("secret name `" + std::string(name) + "` is reserved");
}

// A local path from the dialog's answer: a plain absolute path, or a
// file:// URL without a host. Anything else is not a file-system path.
std::optional<std::string> file_path(const std::string& location) {
    if (!location.empty() && location.front() == '/') return location;
    constexpr std::string_view scheme = "file://";
    if (location.rfind(scheme, 0) == 0 && location.size() > scheme.size() && location[scheme.size()] == '/')
        return location.substr(scheme.size());
    return std::nullopt;
}

// The history records held aside while the rest of the settings is copied,
// compared or merged: moving them costs nothing, whatever their number.
class HistoryAside {
public:
    explicit HistoryAside(AppConfig& config) : config_(config), held_(std::move(config.history.records)) {
        config_.history.records.clear();
    }
    ~HistoryAside() { config_.history.records = std::move(held_); }
    HistoryAside(const HistoryAside&) = delete;
    HistoryAside& operator=(const HistoryAside&) = delete;

private:
    AppConfig& config_;
    std::vector<HistoryRecord> held_;
};

bool names_history(const json::Value& v) { return v.is_object() && v.contains("history"); }

// Merging `expected` into the live settings changes nothing: compared as the
// compact document, so a number the window read as 3 matches the stored 3.0.
bool settings_hold(AppConfig& live, const json::Value& expected) {
    // Only what `expected` names can differ: a long history it does not name
    // is left out of the comparison.
    std::optional<HistoryAside> aside;
    if (!names_history(expected)) aside.emplace(live);
    json::Value merged = app_config_to_value(live);
    merge_json(merged, expected);
    auto read = app_config_from_value(merged);
    return read && write_app_config_compact(*read) == write_app_config_compact(live);
}

// The settings as the windows read them. While the keyring cannot be read,
// `keyringProblem` says why, for the key fields it leaves empty.
// `keysKeptInFile` names the keys kept in config.json until the keyring
// takes them, for the note beside their fields. Without the history the
// answer has no `history` key: the windows that do not show it read it
// through get_history, a page at a time.
CommandAnswer config_answer(SettingsHost& host, const AppConfig& config, bool with_history) {
    const auto problem = host.credentials().read_problem();
    const auto kept = keys_kept_in_file(config, host.credentials());
    if (!problem && kept.empty() && with_history) return CommandAnswer::value(write_app_config_compact(config));
    json::Value value = app_config_to_value(config);
    if (problem) value["keyringProblem"] = *problem;
    if (!kept.empty()) value["keysKeptInFile"] = kept;
    if (!with_history) value.erase("history");
    return CommandAnswer::value(json::to_compact(value));
}

}  // namespace

CommandAnswer get_config(SettingsHost& host, bool with_history) {
    (void)take_keys_once_readable(host);
    AppConfig copy;
    host.with_settings([&](AppConfig& live) {
        std::optional<HistoryAside> aside;
        if (!with_history) aside.emplace(live);
        copy = clone_app_config(live);
    });
    return config_answer(host, copy, with_history);
}

bool take_keys_once_readable(SettingsHost& host) {
    CredentialStore& store = host.credentials();
    if (!store.readable_again()) return !store.read_problem();
    host.with_settings([&](AppConfig& live) { (void)fill_empty_keys(live, store); });
    // Also with no key to fill: the windows' note on the keyring ends.
    (void)host.emit(kConfigUpdatedEvent, "null");
    return true;
}

bool move_kept_keys_into_keyring(SettingsHost& host) {
    CredentialStore& store = host.credentials();
    bool kept = false;
    host.with_settings([&](AppConfig& live) { kept = !keys_kept_in_file(live, store).empty(); });
    // Never asks the user: only a keyring that reads as it is now is tried.
    if (!kept) return true;
    if (!store.reads_without_asking()) return false;
    // The file is written again only once the keyring holds a kept key: a
    // keyring that reads but refuses writes costs a refused write per look,
    // not a save of the whole settings.
    bool moved = false;
    const auto dir = host.app_data_dir();
    host.with_settings([&](AppConfig& live) {
        if (!store_kept_keys(live, store)) return;
        moved = true;
        (void)save_config(dir, live, store);
        kept = !keys_kept_in_file(live, store).empty();
    });
    if (moved && !kept) (void)host.emit(kConfigUpdatedEvent, "null");
    return !kept;
}

CommandAnswer get_settings_unsaved(SettingsHost& host) {
    const auto reason = unsaved_settings_reason(host.app_data_dir());
    return CommandAnswer::value(reason ? json::to_compact(json::Value(*reason)) : "null");
}

CommandAnswer update_config(SettingsHost& host, json::Value partial, const json::Value* expected, bool with_history) {
    if (expected && !expected->is_object()) return CommandAnswer::error("`expected` must be an object");
    const auto app_dir = host.app_data_dir();
    const bool carries_history = partial.is_object() && partial.contains("history");
    PatchOutcome outcome{std::string()};
    bool start_sync = false;
    host.with_settings([&](AppConfig& live) {
        if (expected && !settings_hold(live, *expected)) {
            outcome = PatchOutcome{std::string(kChangedSinceRead)};
            return;
        }
        const bool sync_was_on = live.general.cloud_sync_enabled;
        outcome = apply_config_patch(app_dir, live, std::move(partial), host.credentials());
        // A change that runs though it could not be written is announced all
        // the same: every window must show the settings in use.
        if (!outcome.ok() && !outcome.in_effect) return;
        (void)host.emit(kConfigUpdatedEvent, "null");
        (void)host.emit("app:status", json::to_compact(app_status_to_value(build_app_status())));
        start_sync = outcome.ok() && live.general.cloud_sync_enabled && (carries_history || !sync_was_on);
    });
    if (outcome.in_effect) return CommandAnswer::error(outcome.error() + std::string(kInEffectNotSaved));
    if (!outcome.ok()) return CommandAnswer::error(outcome.error());
    if (start_sync) host.start_cloud_sync();
    // The change is saved and announced; the window that set the key is told
    // that it went to the file, not to the credential store.
    if (!outcome.key_not_stored.empty()) return CommandAnswer::error(outcome.key_not_stored);
    if (!with_history) std::get<AppConfig>(outcome.value).history.records.clear();
    return config_answer(host, outcome.config(), with_history);
}

CommandAnswer export_dictionary(SettingsHost& host, const std::vector<std::string>& words) {
    auto chosen = host.save_file_dialog({"talvo-dictionary.txt", "文本文件", "txt"});
    if (!chosen) return CommandAnswer::value("false");
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) text += '\n';
        text += words[i];
    }
    const auto path = file_path(*chosen);
    if (!path) return CommandAnswer::error("invalid path");
    auto written = write_file(*path, text);
    if (!written) return CommandAnswer::error(written.error().detail());
    return CommandAnswer::value("true");
}

Result<void> save_live_settings(SettingsHost& host) {
    Result<void> result;
    const auto dir = host.app_data_dir();
    host.with_settings([&](AppConfig& live) { result = save_config(dir, live, host.credentials()); });
    return result;
}

CommandAnswer set_api_key(SettingsHost& host, std::string_view provider, std::string_view key) {
    if (reserved_secret(provider)) return CommandAnswer::error(reserved_error(provider).display());
    // The same key the settings would refuse.
    if (auto problem = header_setting_problem("API Key", key))
        return CommandAnswer::error(AppError::config(*problem).display());
    auto r = host.credentials().credential_set(provider, key);
    if (!r) return CommandAnswer::error(r.error().display());
    return CommandAnswer::value("null");
}

CommandAnswer get_api_key(SettingsHost& host, std::string_view provider) {
    if (reserved_secret(provider)) return CommandAnswer::error(reserved_error(provider).display());
    auto r = host.credentials().credential_get(provider);
    if (!r) return CommandAnswer::error(r.error().display());
    if (!r->has_value()) return CommandAnswer::value("null");
    std::string out;
    json::append_quoted(out, **r);
    return CommandAnswer::value(std::move(out));
}

}  // namespace talvo
