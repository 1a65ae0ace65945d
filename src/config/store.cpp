#include "config/store.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/digest.hpp"
#include <fmt/format.h>

#include "base/logging.hpp"
#include "config/credential_store.hpp"
#include "config/file_io.hpp"
#include "config/json_value.hpp"
#include "config/setting_names.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::config::store";

// One save at a time, whoever calls it.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

// What the last load of each settings file left for the user to know, and
// whether saves must leave that file alone. Guarded by save_mutex().
struct LoadNotice {
    std::string text;
    bool saves_held = false;
};
std::map<fs::path, LoadNotice>& load_notices() {
    static std::map<fs::path, LoadNotice> notices;
    return notices;
}

void note_load(const fs::path& path, std::optional<LoadNotice> notice) {
    std::lock_guard lock(save_mutex());
    if (notice) load_notices()[path] = std::move(*notice);
    else load_notices().erase(path);
}

std::string& ai_key(AppConfig& c) { return c.ai.api_key; }
std::string& volc_token(AppConfig& c) { return c.volc_asr.access_token; }

struct KeyField {
    const char* secret;
    std::string& (*field)(AppConfig&);
    const char* setting;  // its name in the windows
    const char* label;    // its field's label
};
constexpr KeyField kKeyFields[] = {{kAiApiKeySecret, ai_key, "ai.apiKey", "API Key"},
                                   {kVolcAccessTokenSecret, volc_token, "volcAsr.accessToken", "Access Token"}};

const char* label_of(std::string_view secret) {
    for (const auto& f : kKeyFields)
        if (secret == f.secret) return f.label;
    return "";
}

const std::string& read_field(const AppConfig& c, const KeyField& f) { return f.field(const_cast<AppConfig&>(c)); }

// How much of a damaged file's digest names its copy: enough to tell copies
// of different contents apart.
constexpr std::size_t kAsideDigestChars = 16;

// A file that failed to load would be overwritten by the next save: copy it
// aside first so the user's history and dictionary can still be recovered.
// The copy is named by its content, so a file that fails at every start is
// copied once; owner-only, as it may hold a service key.
// Answers the copy, or why there is none.
Result<fs::path> keep_aside(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        log::warn(kLog, "Failed to keep a copy of the unreadable config", {{"config_path", path}, {"error", "unreadable"}});
        return IoError::other("the file cannot be read");
    }
    fs::path aside = path;
    aside += ".corrupt-" + sha256_hex(bytes).substr(0, kAsideDigestChars);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) return aside;
    auto written = write_file_atomically(aside, bytes, 0600);
    if (!written) {
        log::warn(kLog, "Failed to keep a copy of the unreadable config",
                  {{"config_path", path}, {"error", written.error().detail()}});
        return written.take_error();
    }
    log::warn(kLog, "Kept a copy of the unreadable config before it is overwritten", {{"copy_path", aside}});
    return aside;
}

// A file that does not parse starts talvo on the defaults once a copy is
// kept; without a copy, the file is the only one and no save may replace it.
LoadNotice unparsable_notice(const fs::path& path) {
    auto kept = keep_aside(path);
    if (kept) {
        return {fmt::format("设置文件无法解析，已恢复为默认设置；原文件已另存为 {}", kept->string()), false};
    }
    return {fmt::format("设置文件 {} 无法解析，也无法另存一份（{}）：本次以默认设置运行，不会保存任何设置更改，以免覆盖它",
                        path.string(), kept.error().detail()),
            true};
}

// A refused key is logged when the store starts refusing it, not at every
// save that meets the same trouble.
void warn_refused(const KeyField& f, const AppError& error, bool refused_before) {
    if (refused_before) return;
    log::warn(kLog, "The credential store refused a service key; it is kept in the config file",
              {{"secret", f.secret}, {"error", error.display()}});
}

// The last failed save's reason, by data folder (a process holds one; the
// tests hold many).
std::mutex& unsaved_mutex() {
    static std::mutex m;
    return m;
}
std::map<fs::path, std::string>& unsaved_reasons() {
    static std::map<fs::path, std::string> reasons;
    return reasons;
}

void noted(const fs::path& app_dir, const Result<void>& saved) {
    std::lock_guard lock(unsaved_mutex());
    if (saved) unsaved_reasons().erase(app_dir);
    else unsaved_reasons()[app_dir] = saved.error().display();
}

// Keys a change emptied whose save failed, by data folder: their keyring
// copies go at the next save there that succeeds, or a restart would fill
// the field again from the keyring. Guarded by save_mutex().
std::map<fs::path, std::set<std::string, std::less<>>>& pending_deletions() {
    static std::map<fs::path, std::set<std::string, std::less<>>> pending;
    return pending;
}

// Whether the keyring answered `value` for `secret`; if so, a refusal of
// that key is over, as nothing is left to store.
bool held_already(CredentialStore& secrets, const char* secret, const Result<std::optional<std::string>>& stored,
                  const std::string& value) {
    if (!(stored.ok() && stored->has_value() && **stored == value)) return false;
    secrets.note_held(secret);
    return true;
}

// After a save of `config` went through: the keyring copies of the keys it
// holds empty, among `secrets_named`, are deleted. One that could not be is
// tried again at the next save.
void delete_emptied(const fs::path& app_dir, const AppConfig& config, CredentialStore& secrets,
                    std::set<std::string, std::less<>> secrets_named) {
    auto& pending = pending_deletions()[app_dir];
    for (const auto& f : kKeyFields) {
        if (!secrets_named.contains(f.secret)) continue;
        pending.erase(f.secret);
        // Set again since: the save stored the new value.
        if (!read_field(config, f).empty()) continue;
        if (auto del = secrets.credential_delete(f.secret); !del) {
            log::warn(kLog, "Failed to delete a service key from the credential store",
                      {{"secret", f.secret}, {"error", del.error().display()}});
            pending.emplace(f.secret);
        }
    }
    if (pending.empty()) pending_deletions().erase(app_dir);
}

// save_config, naming the keys the credential store refused. `emptied`: the
// keys the change being saved emptied.
Result<void> save_config_noting(const fs::path& app_dir, const AppConfig& config, CredentialStore& secrets,
                                std::vector<UnstoredKey>* unstored, const std::vector<std::string_view>& emptied = {}) {
    std::lock_guard lock(save_mutex());
    if (auto held = load_notices().find(config_path(app_dir));
        held != load_notices().end() && held->second.saves_held) {
        return IoError::other(held->second.text);
    }
    AppConfig on_disk = config;
    // Keys this save put into the keyring, with what it held before: put
    // back when the file cannot be written, so a key answered "not saved"
    // is not saved anywhere. What a failed read hid is not known, and is
    // never taken for "nothing there": such a key stays.
    struct Replaced {
        const char* secret;
        std::optional<std::string> before;
        bool before_known;
    };
    std::vector<Replaced> replaced;
    for (const auto& f : kKeyFields) {
        std::string& value = f.field(on_disk);
        if (value.empty()) continue;
        auto stored = secrets.credential_get(f.secret);
        if (!held_already(secrets, f.secret, stored, value)) {
            const bool refused_before = secrets.last_set_failed(f.secret);
            auto set = secrets.credential_set(f.secret, value);
            if (!set) {
                // Blanking it would lose the key at the next start: it stays.
                warn_refused(f, set.error(), refused_before);
                if (unstored) unstored->push_back({f.secret, set.take_error()});
                continue;
            }
            replaced.push_back({f.secret, stored.ok() ? *stored : std::nullopt, stored.ok()});
        }
        value.clear();
    }

    const auto written = [&]() -> Result<void> {
        std::error_code ec;
        if (!fs::exists(app_dir, ec)) {
            fs::create_directories(app_dir, ec);
            if (ec) return IoError{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
            fs::permissions(app_dir, fs::perms::owner_all, ec);
        }
        return write_file_atomically(config_path(app_dir), write_app_config_pretty(on_disk));
    }();
    std::set<std::string, std::less<>> to_delete(emptied.begin(), emptied.end());
    if (written) {
        if (const auto it = pending_deletions().find(app_dir); it != pending_deletions().end())
            to_delete.insert(it->second.begin(), it->second.end());
        // Also when the keyring cannot be reached to delete its copy: a key
        // kept in config.json for want of a keyring must not be stuck there.
        if (!to_delete.empty()) delete_emptied(app_dir, config, secrets, std::move(to_delete));
        return written;
    }
    // Not saved, an emptied key's keyring copy stays, as the file that
    // names it does, until a save here goes through.
    if (!to_delete.empty()) pending_deletions()[app_dir].insert(to_delete.begin(), to_delete.end());
    std::string kept;
    for (const auto& [secret, before, before_known] : replaced) {
        if (before_known) {
            const auto back = before ? secrets.credential_set(secret, *before) : secrets.credential_delete(secret);
            if (back) continue;
            log::warn(kLog, "A service key the unsaved change gave stays in the credential store",
                      {{"secret", secret}, {"error", back.error().display()}});
        } else {
            log::warn(kLog, "A service key the unsaved change gave stays in the credential store: what it held "
                            "before could not be read",
                      {{"secret", secret}});
        }
        kept += kept.empty() ? label_of(secret) : std::string("、") + label_of(secret);
    }
    if (kept.empty()) return written;
    return AppError::config(written.error().display() + std::string(kKeyStillInKeyring) + kept);
}

}  // namespace

fs::path config_path(const fs::path& app_dir) { return app_dir / kConfigFileName; }

std::optional<std::string> config_load_notice(const fs::path& app_dir) {
    std::lock_guard lock(save_mutex());
    auto it = load_notices().find(config_path(app_dir));
    if (it == load_notices().end()) return std::nullopt;
    return it->second.text;
}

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
            // Not even read (no permission, a failing disk): nothing can be
            // copied, so the file stays as it is and no save replaces it.
            if (text.error().kind() == AppError::Kind::Io && text.error().detail() != kNotUtf8) {
                note_load(path, LoadNotice{fmt::format("设置文件 {} 无法读取（{}）：本次以默认设置运行，不会保存任何设置更改，以免覆盖它",
                                                       path.string(), text.error().detail()),
                                           true});
            } else {
                note_load(path, unparsable_notice(path));
            }
            return text.take_error();
        }
        auto parsed = parse_app_config(*text);
        if (!parsed) {
            note_load(path, unparsable_notice(path));
            return parsed.take_error();
        }
        note_load(path, std::nullopt);
        config = std::move(*parsed);
        log::info(kLog, "Loaded config from local cache",
                  {{"config_path", path},
                   {"dictionary_words", config.dictionary.words.size()},
                   {"stt_provider", config.stt.provider}});
    }

    bool rewrite = false;
    bool unread = false;
    for (const auto& f : kKeyFields) {
        std::string& value = f.field(config);
        if (!value.empty()) {
            const bool refused_before = secrets.last_set_failed(f.secret);
            auto set = secrets.credential_set(f.secret, value);
            if (set.ok()) {
                rewrite = true;
            } else {
                warn_refused(f, set.error(), refused_before);
            }
        } else {
            auto stored = secrets.credential_get(f.secret);
            if (!stored.ok()) {
                unread = true;
                log::warn(kLog, "Failed to read a service key from the credential store",
                          {{"secret", f.secret}, {"error", stored.error().display()}});
            } else if (stored->has_value()) {
                value = **stored;
            }
        }
    }
    // A keyring unlocked while this ran reads now: its keys are not left out.
    if (unread && !secrets.read_problem()) (void)fill_empty_keys(config, secrets);
    if (rewrite) {
        auto saved = save_config(app_dir, config, secrets);
        if (!saved) log::warn(kLog, "Failed to rewrite config without service keys", {{"error", saved.error().display()}});
    }
    return config;
}

Result<void> save_config(const fs::path& app_dir, const AppConfig& config, CredentialStore& secrets) {
    auto saved = save_config_noting(app_dir, config, secrets, nullptr);
    noted(app_dir, saved);
    return saved;
}

std::optional<std::string> unsaved_settings_reason(const fs::path& app_dir) {
    std::lock_guard lock(unsaved_mutex());
    const auto found = unsaved_reasons().find(app_dir);
    if (found == unsaved_reasons().end()) return std::nullopt;
    return found->second;
}

void note_unwritable_folder(const fs::path& app_dir) {
    fs::path probe = config_path(app_dir);
    probe += ".write-check";
    auto written = write_file_atomically(probe, "talvo", 0600);
    std::error_code ec;
    fs::remove(probe, ec);
    if (!written) noted(app_dir, written);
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
    if (auto shape = config_patch_shape_error(patch)) return {std::move(*shape)};
    // A patch that does not name the history leaves it as it is: the records
    // are held aside rather than turned into JSON and read back, so only the
    // save below writes them.
    const bool names_history = patch.contains("history");
    std::vector<HistoryRecord> held;
    if (!names_history) {
        held = std::move(live.history.records);
        live.history.records.clear();
    }
    json::Value merged = app_config_to_value(live);
    if (!names_history) live.history.records = std::move(held);
    merge_json(merged, std::move(patch));
    auto next = app_config_from_value(merged);
    if (!next) return {next.error().json_error() ? next.error().json_error()->display() : next.error().display()};
    if (auto name = changed_setting_names_problem(live, *next)) return {std::move(*name)};
    if (!names_history) next->history.records = std::move(live.history.records);

    // Keys this patch empties.
    std::vector<std::string_view> emptied;
    for (const auto& f : kKeyFields) {
        if (!read_field(live, f).empty() && read_field(*next, f).empty()) emptied.push_back(f.secret);
    }

    // Keys this patch sets: the ones whose refusal the caller reports.
    std::vector<std::string_view> set_now;
    for (const auto& f : kKeyFields) {
        if (!read_field(*next, f).empty() && read_field(*next, f) != read_field(live, f)) set_now.push_back(f.secret);
    }

    live = std::move(*next);
    AppConfig copy = clone_app_config(live);
    std::vector<UnstoredKey> unstored;
    // Saved, an emptied key leaves the keyring too; unsaved, at the next
    // save that goes through.
    auto saved = save_config_noting(app_dir, copy, secrets, &unstored, emptied);
    noted(app_dir, saved);
    if (!saved) {
        PatchOutcome unsaved{saved.error().display()};
        unsaved.in_effect = true;
        return unsaved;
    }
    PatchOutcome outcome{std::move(copy)};
    for (const auto& u : unstored) {
        if (std::find(set_now.begin(), set_now.end(), u.secret) != set_now.end()) {
            outcome.key_not_stored = key_kept_in_file_note(u.error);
            break;
        }
    }
    return outcome;
}

AppConfig clone_app_config(const AppConfig& config) { return config; }

bool fill_empty_keys(AppConfig& live, CredentialStore& secrets) {
    bool changed = false;
    for (const auto& f : kKeyFields) {
        std::string& value = f.field(live);
        if (!value.empty()) continue;
        auto stored = secrets.credential_get(f.secret);
        if (stored.ok() && stored->has_value() && !(*stored)->empty()) {
            value = **stored;
            changed = true;
        }
    }
    return changed;
}

bool store_kept_keys(const AppConfig& live, CredentialStore& secrets) {
    bool moved = false;
    for (const auto& f : kKeyFields) {
        const std::string& value = read_field(live, f);
        if (value.empty() || !secrets.last_set_failed(f.secret)) continue;
        if (held_already(secrets, f.secret, secrets.credential_get(f.secret), value) ||
            secrets.credential_set(f.secret, value)) {
            moved = true;
        }
    }
    return moved;
}

std::vector<std::string> keys_kept_in_file(const AppConfig& live, CredentialStore& secrets) {
    std::vector<std::string> names;
    for (const auto& f : kKeyFields) {
        if (!read_field(live, f).empty() && secrets.last_set_failed(f.secret)) names.emplace_back(f.setting);
    }
    return names;
}

}  // namespace talvo
