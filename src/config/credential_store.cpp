#include "config/credential_store.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/json_codec.hpp"
#include "platform/credentials/credential_entry.hpp"

namespace talvo {
namespace {

AppError keyring_error(std::string_view what, const AppError& cause) {
    return AppError::config(fmt::format("{}: {}", what, cause.detail()));
}

// The reader shows a mistyped string value in its message. In the secrets
// entry the one place a string can be mistyped is the whole text standing
// where the map belongs, and that text may be a token: name its type only.
json::Error without_secret(json::Error e) {
    if (e.message.starts_with("invalid type: string \"")) e.message = "invalid type: string, expected a map";
    return e;
}

// What the windows show beside a key the keyring holds but would not give.
std::string problem_for_user(const AppError& e) {
    if (e.detail().ends_with(platform::credentials::kLockedText))
        return "钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回";
    return "读取钥匙串失败，已保存的密钥暂时无法使用：" + e.detail();
}

}  // namespace

std::string key_kept_in_file_note(const AppError& why) {
    const std::string detail = why.detail();
    const std::string cause =
        detail.ends_with(platform::credentials::kLockedText) ? "钥匙串已锁定" : "钥匙串不可用（" + detail + "）";
    return cause + std::string(kKeptInSettingsFile);
}

CredentialStore::CredentialStore(std::shared_ptr<platform::credentials::Facility> facility)
    : facility_(std::move(facility)) {}

std::optional<CredentialStore::SecretsMap> CredentialStore::cached() const {
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

void CredentialStore::credential_cache_replace(SecretsMap secrets) {
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(secrets);
    read_problem_.reset();
}

void CredentialStore::set_token_renewal(TokenRenewal renewal) {
    std::lock_guard lock(renewal_mutex_);
    renewal_ = std::move(renewal);
}

void CredentialStore::renew_token(const std::optional<std::string>& refused) {
    TokenRenewal renewal;
    {
        std::lock_guard lock(renewal_mutex_);
        renewal = renewal_;
    }
    // Outside every lock of the store: the renewal reads and writes it.
    if (renewal) renewal(refused);
}

void CredentialStore::set_refusal_watch(std::function<void()> watch) {
    std::lock_guard lock(renewal_mutex_);
    refusal_watch_ = std::move(watch);
}

bool CredentialStore::reads_without_asking() {
    std::lock_guard entry_lock(entry_mutex_);
    auto entry = open_entry();
    return entry && (*entry)->read_without_asking().ok();
}

std::optional<std::string> CredentialStore::read_problem() const {
    std::lock_guard lock(cache_mutex_);
    return read_problem_;
}

bool CredentialStore::readable_again() {
    std::lock_guard entry_lock(entry_mutex_);
    if (!missed_ || !credential_load(Use::Read)) return false;
    missed_ = false;
    return true;
}

Result<std::unique_ptr<platform::credentials::Entry>> CredentialStore::open_entry() {
    auto entry = facility_->open(kCredentialService, kCredentialAccount);
    if (!entry) return keyring_error("Keyring error", entry.error());
    return entry;
}

Result<CredentialStore::SecretsMap> CredentialStore::credential_load(Use use) {
    if (auto secrets = cached()) return std::move(*secrets);

    auto entry = open_entry();
    if (!entry) return entry.take_error();
    const bool ask = use == Use::Change || !read_problem();
    auto text = ask ? (*entry)->read() : (*entry)->read_without_asking();
    const auto failed = [&](AppError e) {
        missed_ = true;
        std::lock_guard lock(cache_mutex_);
        read_problem_ = problem_for_user(e);
        return e;
    };
    if (!text) return failed(keyring_error("Failed to read keychain", text.error()));

    SecretsMap secrets;
    if (*text) {
        auto parsed = json::from_text<SecretsMap>(**text);
        if (!parsed) {
            const json::Error* e = parsed.error().json_error();
            return failed(AppError::config(fmt::format("Keyring JSON parse error: {}", without_secret(*e).display())));
        }
        secrets = std::move(*parsed);
    }
    if (!deleted_unread_.empty()) {
        bool erased = false;
        for (const auto& name : deleted_unread_) erased = secrets.erase(name) > 0 || erased;
        // Until written, the next change's write of the whole map carries it.
        if (!erased || credential_save(secrets)) deleted_unread_.clear();
    }
    credential_cache_replace(secrets);
    return secrets;
}

Result<void> CredentialStore::credential_save(const SecretsMap& secrets) {
    // Writing a map of texts cannot fail, so "Keyring JSON encode error"
    // has no path here.
    const std::string text = json::to_text(secrets);
    auto entry = open_entry();
    if (!entry) return entry.take_error();
    if (auto written = (*entry)->write(text); !written) return keyring_error("Failed to write keychain", written.error());
    return {};
}

Result<std::optional<std::string>> CredentialStore::credential_get(std::string_view name) {
    auto lookup = [&](const SecretsMap& secrets) -> std::optional<std::string> {
        const auto it = secrets.find(std::string(name));
        if (it == secrets.end()) return std::nullopt;
        return it->second;
    };
    {
        std::lock_guard lock(cache_mutex_);
        if (cache_) return lookup(*cache_);
    }
    std::lock_guard entry_lock(entry_mutex_);
    auto secrets = credential_load(Use::Read);
    if (!secrets) return secrets.take_error();
    return lookup(*secrets);
}

Result<void> CredentialStore::credential_set(std::string_view name, std::string_view value) {
    return credential_set_all({{name, value}});
}

Result<void> CredentialStore::credential_set_all(std::initializer_list<Secret> given) {
    std::lock_guard entry_lock(entry_mutex_);
    const auto refused = [&](AppError e) {
        for (const auto& secret : given) refused_.emplace(secret.first);
        std::function<void()> watch;
        {
            std::lock_guard lock(renewal_mutex_);
            watch = refusal_watch_;
        }
        if (watch) watch();
        return e;
    };
    auto secrets = credential_load(Use::Change);
    if (!secrets) return refused(secrets.take_error());
    for (const auto& [name, value] : given) secrets->insert_or_assign(std::string(name), std::string(value));
    if (auto saved = credential_save(*secrets); !saved) return refused(saved.take_error());
    credential_cache_replace(std::move(*secrets));
    for (const auto& secret : given) refused_.erase(std::string(secret.first));
    deleted_unread_.clear();
    return {};
}

bool CredentialStore::last_set_failed(std::string_view name) {
    std::lock_guard entry_lock(entry_mutex_);
    return refused_.find(name) != refused_.end();
}

void CredentialStore::note_held(std::string_view name) {
    std::lock_guard entry_lock(entry_mutex_);
    if (const auto it = refused_.find(name); it != refused_.end()) refused_.erase(it);
}

Result<void> CredentialStore::credential_delete(std::string_view name) {
    std::lock_guard entry_lock(entry_mutex_);
    auto secrets = credential_load(Use::Change);
    if (!secrets) {
        deleted_unread_.emplace(name);
        return secrets.take_error();
    }
    if (secrets->erase(std::string(name)) == 0) return {};

    if (!secrets->empty()) {
        if (auto saved = credential_save(*secrets); !saved) return saved;
        credential_cache_replace(std::move(*secrets));
        return {};
    }

    // Emptied first, so after a failed deletion the next operation reads
    // the entry again instead of trusting a map that may no longer hold.
    {
        std::lock_guard lock(cache_mutex_);
        cache_.reset();
    }
    auto entry = open_entry();
    if (!entry) return entry.take_error();
    if (auto removed = (*entry)->remove(); !removed) return keyring_error("Failed to delete keychain", removed.error());
    return {};
}

}  // namespace talvo
