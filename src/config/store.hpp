#pragma once
// The settings file "config.json" in the application-data folder: load,
// save, partial updates by deep merge. The user's two service keys are kept
// in the credential store, never in the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// A missing file gives the defaults; a broken one fails (and is copied
// aside once per distinct content, owner-only). Keys found in the file move
// to the credential store; empty ones are filled from it.
// A file that cannot be read at all (no permission, a failing disk), or one
// that does not parse and cannot be copied aside, is the only copy: every
// save of this folder then fails with config_load_notice's text.
Result<AppConfig> load_config(const std::filesystem::path& app_dir, CredentialStore& secrets);

// What the user must hear of the last load of this folder's settings file:
// that it was reset to the defaults and where the old file was kept, or that
// it could not be read and nothing is saved. None after a good load.
std::optional<std::string> config_load_notice(const std::filesystem::path& app_dir);

// A service key the credential store would not take at a save.
struct UnstoredKey {
    std::string_view secret;
    AppError error;
};

// Follows a failed save's error, with the names, when a key the save stored
// could not be taken out of the credential store again.
inline constexpr std::string_view kKeyStillInKeyring = "；新的密钥仍留在钥匙串中：";

// Writes the whole document after storing its non-empty keys, which the file
// then holds blank. When the file cannot be written, the keys it stored are
// put back as they were (and the error names any that could not be). A key the credential store refuses stays in the file as
// it is, so it outlives the process; its trouble is a WARN when it starts,
// not a failure of the save. Saves are serialised process-wide and replace
// the file atomically.
Result<void> save_config(const std::filesystem::path& app_dir, const AppConfig& config, CredentialStore& secrets);

// Why what runs is not all saved: the display text of the last save into
// `app_dir` that failed, until a save there succeeds (it writes everything
// that runs). Nothing when the last save went through.
std::optional<std::string> unsaved_settings_reason(const std::filesystem::path& app_dir);

// At start: a data folder that takes no file is noted as such a reason at
// once, so the windows tell it before the first change runs unsaved. Writes
// and removes a probe beside config.json; config.json is not touched.
void note_unwritable_folder(const std::filesystem::path& app_dir);

// Objects merge key by key at every depth; anything else replaces.
void merge_json(json::Value& target, json::Value patch);

// The new settings, or the text the caller answers with.
struct PatchOutcome {
    PatchOutcome(AppConfig config) : value(std::move(config)) {}
    PatchOutcome(std::string error) : value(std::move(error)) {}

    std::variant<AppConfig, std::string> value;
    // Set when the patch gave a service key a new value that the credential
    // store refused (the store's error text and where the key went): the
    // change is saved, the key in the file.
    std::string key_not_stored;
    // Set with the error when the settings took the patch but the save
    // failed: the change runs until a later save or the end of the process.
    bool in_effect = false;

    bool ok() const { return value.index() == 0; }
    const AppConfig& config() const { return std::get<0>(value); }
    const std::string& error() const { return std::get<1>(value); }
};

// Refused, with nothing changed or saved: a patch that is not an object, a
// section given as an array, one that does not read back as a document, a
// name it changes that the settings do not take (setting_names.hpp). An
// emptied key leaves the settings and the file even when the credential
// store cannot delete its copy (a WARN); unsaved, its copy is deleted at the
// next save into `app_dir` that goes through, if the field is still empty. The caller holds the settings lock
// around the whole call.
PatchOutcome apply_config_patch(const std::filesystem::path& app_dir,
                                AppConfig& live,
                                json::Value patch,
                                CredentialStore& secrets);

AppConfig clone_app_config(const AppConfig& config);

// Puts the stored service keys into the settings' empty key fields, as
// load_config does; for when the credential store could not be read at the
// start and can now. True when a field changed.
bool fill_empty_keys(AppConfig& live, CredentialStore& secrets);

// Stores in the keyring the keys `live` holds that it refused before,
// without touching the file. True when it now holds one of them (it took
// it, or held it already): a save then writes the file without it.
bool store_kept_keys(const AppConfig& live, CredentialStore& secrets);

// The setting names ("ai.apiKey", "volcAsr.accessToken") of the keys `live`
// holds that the keyring refused at their last save: they are kept in the
// settings file until it takes them.
std::vector<std::string> keys_kept_in_file(const AppConfig& live, CredentialStore& secrets);

}  // namespace talvo
