#pragma once
// Every secret of the system (sign-in tokens, the user's service keys, keys
// stored per provider) in one entry of the platform's credential store, as a
// JSON object from secret name to value. The entry is read once; afterwards
// the store answers from its cache and rewrites the whole object on change.
// A read that failed (a locked keyring among them) is cached as nothing:
// every use reads again, and no change is written over a map never read.

#include <functional>
#include <initializer_list>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo {

namespace platform::credentials {
class Facility;
class Entry;
}  // namespace platform::credentials

// The entry's names in the platform's credential store.
inline constexpr std::string_view kCredentialService = "talvo";
inline constexpr std::string_view kCredentialAccount = "credentials";

// Ends the note on a key the keyring would not take: it was saved all the
// same, in the settings file, and moves into the keyring once it can.
inline constexpr std::string_view kKeptInSettingsFile = "，密钥暂存在 config.json 中，钥匙串可用后会自动移入";

// The note on a key the keyring refused with `why`, ending in kKeptInSettingsFile.
std::string key_kept_in_file_note(const AppError& why);

class CredentialStore {
public:
    using SecretsMap = std::map<std::string, std::string>;

    explicit CredentialStore(std::shared_ptr<platform::credentials::Facility> facility);

    // The value stored under `name`; nullopt when there is none.
    Result<std::optional<std::string>> credential_get(std::string_view name);
    // Stores `value` under `name`, replacing an earlier value.
    Result<void> credential_set(std::string_view name, std::string_view value);
    // Stores all of them in one write of the entry: all or none.
    using Secret = std::pair<std::string_view, std::string_view>;
    Result<void> credential_set_all(std::initializer_list<Secret> secrets);
    // Removes `name`, and the whole entry with the last secret. Removing a
    // name that is not stored succeeds and writes nothing. One removed while
    // the entry cannot be read fails, and is removed once it can.
    Result<void> credential_delete(std::string_view name);

    // Whether the last credential_set of `name` failed, so a store that keeps
    // refusing is reported when it starts, not at every attempt.
    bool last_set_failed(std::string_view name);
    // The entry was seen to hold `name`'s value already (so no set was
    // needed): an earlier refusal of it is over.
    void note_held(std::string_view name);

    // Renews the account's access token before a call to the built-in
    // services reads it: when the sign-in says it has run out or is about
    // to, or when the service has just refused `refused` and that is still
    // the one stored. Concurrent callers share one renewal. Set by the
    // application (the sign-in's renewal); blocking.
    using TokenRenewal = std::function<void(const std::optional<std::string>& refused)>;
    void set_token_renewal(TokenRenewal renewal);
    void renew_token(const std::optional<std::string>& refused = std::nullopt);

    // Why the secrets cannot be read, in the user's words, while the last
    // read of the entry failed and none has worked since.
    std::optional<std::string> read_problem() const;
    // After reads that failed: reads the entry again without asking the user
    // to unlock anything. True, once, when it reads, so the caller can fill
    // what those reads left empty; false while it cannot or when none failed.
    bool readable_again();

    // Whether the entry reads now without asking the user to unlock
    // anything: a keyring that refused a key may take it again.
    bool reads_without_asking();

    // Called after a credential_set failed (the key then stays in the
    // settings file), so the application can watch for the keyring to take
    // it. Called with the store's lock held: it must only schedule work.
    void set_refusal_watch(std::function<void()> watch);

private:
    // The secrets map, from the cache or read from the entry and cached.
    // Callers hold entry_mutex_.
    // A change may ask the user to unlock the keyring; a read asks only
    // until one has failed, so a dismissed prompt is not shown again at
    // every lookup.
    enum class Use { Read, Change };
    Result<SecretsMap> credential_load(Use use);
    Result<void> credential_save(const SecretsMap& secrets);
    void credential_cache_replace(SecretsMap secrets);

    std::optional<SecretsMap> cached() const;
    Result<std::unique_ptr<platform::credentials::Entry>> open_entry();

    std::shared_ptr<platform::credentials::Facility> facility_;

    // Serialises every use of the entry: each change runs from its load to
    // its cache update under it, so concurrent changes never drop each
    // other's secrets, and a read that misses the cache cannot put back a map
    // older than one a change has just written.
    std::mutex entry_mutex_;

    // Guards only the cache; never held while the entry is used.
    mutable std::mutex cache_mutex_;
    std::optional<SecretsMap> cache_;
    // The failure of the last read of the entry, until one succeeds.
    std::optional<std::string> read_problem_;
    // A read failed since readable_again() last answered true.
    bool missed_ = false;

    mutable std::mutex renewal_mutex_;  // guards renewal_ and refusal_watch_ only
    TokenRenewal renewal_;
    std::function<void()> refusal_watch_;

    // Names deleted while the entry could not be read, removed from it once
    // it can; under entry_mutex_.
    std::set<std::string, std::less<>> deleted_unread_;

    // Names whose last credential_set failed; under entry_mutex_.
    std::set<std::string, std::less<>> refused_;
};

}  // namespace talvo
