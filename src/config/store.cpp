#include "config/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "lib/logging.hpp"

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

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::from_errno(errno);
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return IoError::from_errno(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(data)) return IoError::other("stream did not contain valid UTF-8");
    return data;
}

// Writes next to the target and renames over it, so a crash mid-write never
// leaves a truncated settings file behind.
Result<void> write_file_atomically(const fs::path& path, const std::string& data) {
    fs::path tmp = path;
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return IoError::from_errno(errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return IoError::from_errno(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return IoError::from_errno(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return IoError::from_errno(err);
    }
    return {};
}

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
        auto text = read_file(path);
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
