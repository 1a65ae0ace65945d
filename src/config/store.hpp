#pragma once
// The settings file "config.json" in the application-data folder: load,
// save, partial updates by deep merge. The user's two service keys are kept
// in the credential store, never in the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/app_config.hpp"
#include "config/error.hpp"
#include "config/json.hpp"

namespace talvo {

class CredentialStore;

inline constexpr const char* kConfigFileName = "config.json";
// Sent to every window after the stored settings changed.
inline constexpr std::string_view kConfigUpdatedEvent = "config:updated";
inline constexpr const char* kAiApiKeySecret = "ai_api_key";
inline constexpr const char* kVolcAccessTokenSecret = "volc_asr_access_token";

std::filesystem::path config_path(const std::filesystem::path& app_dir);

// $XDG_DATA_HOME (else ~/.local/share) joined with "com.talvo.app": models of
// gigabytes live there too, so not the config folder. Nothing when neither
// variable gives an absolute path.
std::optional<std::filesystem::path> default_app_data_dir();

// A missing file gives the defaults; a broken one fails. Keys found in the
// file move to the credential store; empty ones are filled from it.
Result<AppConfig> load_config(const std::filesystem::path& app_dir, CredentialStore& secrets);

// Writes the whole document (keys blanked) after storing non-empty keys.
// Saves are serialised process-wide and replace the file atomically.
Result<void> save_config(const std::filesystem::path& app_dir, const AppConfig& config, CredentialStore& secrets);

// Objects merge key by key at every depth; anything else replaces.
void merge_json(json::Value& target, json::Value patch);

// The new settings, or the text the caller answers with.
struct PatchOutcome {
    std::variant<AppConfig, std::string> value;

    bool ok() const { return value.index() == 0; }
    const AppConfig& config() const { return std::get<0>(value); }
    const std::string& error() const { return std::get<1>(value); }
};

// The caller holds the settings lock around the whole call.
PatchOutcome apply_config_patch(const std::filesystem::path& app_dir,
                                AppConfig& live,
                                json::Value patch,
                                CredentialStore& secrets);

AppConfig clone_app_config(const AppConfig& config);

}  // namespace talvo
