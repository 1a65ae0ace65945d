#include "config/store.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "config/credential_store.hpp"
#include "config/file_io.hpp"
#include "config/json_value.hpp"
#include "base/logging.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::config::store";

// One save at a time, whoever calls it.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

std::string& ai_key(AppConfig& c) { return c.ai.api_key; }
std::string& volc_token(AppConfig& c) { return c.volc_asr.access_token; }

struct KeyField {
    const char* secret;
    std::string& (*field)(AppConfig&);
};
constexpr KeyField kKeyFields[] = {{kAiApiKeySecret, ai_key}, {kVolcAccessTokenSecret, volc_token}};

const std::string& read_field(const AppConfig& c, const KeyField& f) { return f.field(const_cast<AppConfig&>(c)); }

// A file that failed to load would be overwritten by the next save: copy it
// aside first so the user's history and dictionary can still be recovered.
void keep_aside(const fs::path& path) {
    fs::path aside = path;
    aside += ".corrupt-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    fs::copy_file(path, aside, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        log::warn(kLog, "Failed to keep a copy of the unreadable config", {{"config_path", path}, {"error", ec.message()}});
    } else {
        log::warn(kLog, "Kept a copy of the unreadable config before it is overwritten", {{"copy_path", aside}});
    }
}

}  // namespace

fs::path config_path(const fs::path& app_dir) { return app_dir / kConfigFileName; }

std::optional<fs::path> default_app_data_dir() {
    // Relative values are ignored, as the base-directory rules require.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "com.talvo.app";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / ".local" / "share" / "com.talvo.app";
    return std::nullopt;
}

Result<AppConfig> load_config(const fs::path& app_dir, CredentialStore& secrets) {
    const fs::path path = config_path(app_dir);
    AppConfig config;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) {
        log::info(kLog, "Config cache not found, using default config", {{"config_path", path}});
        config = default_app_config();
    } else {
        auto text = read_utf8_file(path);
        if (!text) {
            keep_aside(path);
            return text.take_error();
        }
        auto parsed = parse_app_config(*text);
        if (!parsed) {
            keep_aside(path);
            return parsed.take_error();
        }
        config = std::move(*parsed);
        log::info(kLog, "Loaded config from local cache",
                  {{"config_path", path},
                   {"dictionary_words", config.dictionary.words.size()},
                   {"stt_provider", config.stt.provider}});
    }

    bool rewrite = false;
    for (const auto& f : kKeyFields) {
        std::string& value = f.field(config);
        if (!value.empty()) {
            auto set = secrets.credential_set(f.secret, value);
            if (set.ok()) {
                rewrite = true;
            } else {
                log::warn(kLog, "Failed to move a service key into the credential store",
                          {{"secret", f.secret}, {"error", set.error().display()}});
            }
        } else {
            auto stored = secrets.credential_get(f.secret);
            if (!stored.ok()) {
                log::warn(kLog, "Failed to read a service key from the credential store",
                          {{"secret", f.secret}, {"error", stored.error().display()}});
            } else if (stored->has_value()) {
                value = **stored;
            }
        }
    }
    if (rewrite) {
        auto saved = save_config(app_dir, config, secrets);
        if (!saved) log::warn(kLog, "Failed to rewrite config without service keys", {{"error", saved.error().display()}});
    }
    return config;
}

Result<void> save_config(const fs::path& app_dir, const AppConfig& config, CredentialStore& secrets) {
    std::lock_guard lock(save_mutex());
    // A locked keyring must not cost the user the rest of the settings: the
    // file is still written (keys blank as always) and the store's error is
    // reported afterwards.
    std::optional<AppError> key_error;
    for (const auto& f : kKeyFields) {
        const std::string& value = read_field(config, f);
        if (value.empty()) continue;
        auto stored = secrets.credential_get(f.secret);
        if (stored.ok() && stored->has_value() && **stored == value) continue;
        auto set = secrets.credential_set(f.secret, value);
        if (!set && !key_error) key_error = set.take_error();
    }

    std::error_code ec;
    if (!fs::exists(app_dir, ec)) {
        fs::create_directories(app_dir, ec);
        if (ec) return IoError{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
        fs::permissions(app_dir, fs::perms::owner_all, ec);
    }

    AppConfig on_disk = config;
    on_disk.ai.api_key.clear();
    on_disk.volc_asr.access_token.clear();
    auto written = write_file_atomically(config_path(app_dir), write_app_config_pretty(on_disk));
    if (!written) return written;
    if (key_error) return std::move(*key_error);
    return {};
}

void merge_json(json::Value& target, json::Value patch) {
    if (!target.is_object() || !patch.is_object()) return;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        auto existing = target.find(it.key());
        if (it.value().is_object() && existing != target.end() && existing->is_object()) {
            merge_json(*existing, std::move(it.value()));
        } else {
            target[it.key()] = std::move(it.value());
        }
    }
}

PatchOutcome apply_config_patch(const fs::path& app_dir, AppConfig& live, json::Value patch, CredentialStore& secrets) {
    json::Value merged = app_config_to_value(live);
    merge_json(merged, std::move(patch));
    auto next = app_config_from_value(merged);
    if (!next) return {next.error().json_error() ? next.error().json_error()->display() : next.error().display()};

    for (const auto& f : kKeyFields) {
        if (!read_field(live, f).empty() && read_field(*next, f).empty()) {
            auto del = secrets.credential_delete(f.secret);
            if (!del) return {del.error().display()};
        }
    }

    live = std::move(*next);
    AppConfig copy = clone_app_config(live);
    auto saved = save_config(app_dir, copy, secrets);
    if (!saved) return {saved.error().display()};
    return {std::move(copy)};
}

AppConfig clone_app_config(const AppConfig& config) { return config; }

}  // namespace talvo
