#pragma once
// The settings commands: get_config, update_config, export_dictionary,
// set_api_key, get_api_key. Their bodies only; the dispatcher reads the
// arguments and runs them on the runtime.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/json.hpp"

namespace talvo {

class CredentialStore;

// What the settings commands need of the running application.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;

    virtual std::filesystem::path app_data_dir() const = 0;
    virtual std::filesystem::path data_dir() const = 0;
    virtual CredentialStore& credentials() = 0;
    // Runs `f` on the live settings with the settings lock held throughout.
    virtual void with_settings(const std::function<void(AppConfig&)>& f) = 0;
    // Sends an event to every window; `payload` is JSON text. May fail.
    virtual bool emit(std::string_view event, const std::string& payload) = 0;
    // Starts the background cloud sync, which reads the settings itself once
    // it is its turn to upload; does not wait.
    virtual void start_cloud_sync() = 0;
    // The save-file dialog: the chosen location, or nothing when cancelled.
    // The location is a URL-like text when the shell picked a non-file target.
    struct SaveDialog {
        std::string suggested_name;
        std::string filter_name;
        std::string extension;
    };
    virtual std::optional<std::string> save_file_dialog(const SaveDialog& dialog) = 0;
};

// Follows a save's error in the answer of a change that runs all the same;
// the windows know such a change by it.
inline constexpr std::string_view kInEffectNotSaved = "；更改已生效，但未能保存，退出 talvo 后将丢失";

// A command's answer: JSON text on success, an error text otherwise.
struct CommandAnswer {
    bool ok = false;
    std::string text;

    static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
    static CommandAnswer error(std::string message) { return {false, std::move(message)}; }
};

// update_config's refusal when `expected` no longer holds: nothing is
// changed, and the window reads again and composes its change anew.
inline constexpr const char* kChangedSinceRead = "the settings changed since they were read";

// `with_history` false: the answer leaves the history out (no `history`
// key), for the windows that do not show it.
CommandAnswer get_config(SettingsHost& host, bool with_history = true);
// `expected`: what the values the patch replaces held when the window read
// them (an object shaped like the patch); the patch is refused with
// kChangedSinceRead unless the live settings still hold exactly that, so a
// whole list written back never undoes a change made since the read.
CommandAnswer update_config(SettingsHost& host, json::Value partial, const json::Value* expected = nullptr,
                            bool with_history = true);
// Why what runs is not all saved (the last failed save's error text), or null.
CommandAnswer get_settings_unsaved(SettingsHost& host);
CommandAnswer export_dictionary(SettingsHost& host, const std::vector<std::string>& words);
CommandAnswer set_api_key(SettingsHost& host, std::string_view provider, std::string_view key);
CommandAnswer get_api_key(SettingsHost& host, std::string_view provider);

// After reads of the credential store failed: looks again without asking
// the user, and once it reads, fills the keys the settings could not be
// given and tells every window. True when the store reads now.
bool take_keys_once_readable(SettingsHost& host);

// Keys the keyring refused were kept in config.json: once it reads without
// asking the user, stores them in it, and once it holds one saves the
// settings, which takes them out of the file, and tells every window. A look
// that moves nothing writes no file. True when none is kept.
bool move_kept_keys_into_keyring(SettingsHost& host);

// Saves the live settings as they are now. The save runs under the settings
// lock, so saves happen in the order of the changes they carry: a caller that
// copied the settings earlier can never write its stale copy over a newer
// change. Use this, not save_config on a copy, outside the store.
Result<void> save_live_settings(SettingsHost& host);

}  // namespace talvo
