#pragma once
// One generic credential of the current user, named by a service and an
// account, whose secret is a text. Code outside src/platform sees only this
// header; the Secret Service backend and the in-memory fake lie beside it.
//
// Failures carry the facility's own text as an IoError; "no entry exists" is
// not a failure but an answer of read() and remove(). An entry that exists
// but is locked is a failure with kLockedText, never "no entry".

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "config/error.hpp"

namespace talvo::platform::credentials {

// The secret may take at most this many UTF-16 code units (2560 bytes on
// Windows). Every backend keeps the same limit, so whatever one system
// stores, the others can store too.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// The text of a read that found the entry behind a lock it could not open.
inline constexpr std::string_view kLockedText = "the keyring is locked";

class Entry {
public:
    virtual ~Entry() = default;

    // The secret, or nullopt when no entry exists. May ask the user to
    // unlock the store.
    virtual Result<std::optional<std::string>> read() = 0;

    // The same without asking anyone: a locked entry fails at once. For
    // looking again, while nobody waits, whether the store has been unlocked.
    virtual Result<std::optional<std::string>> read_without_asking() { return read(); }

    // Replaces the secret, creating the entry when it is missing. A secret
    // over the limit fails without reaching the backend.
    Result<void> write(std::string_view secret) {
        const std::size_t units = utf16_length(secret);
        if (units > kMaxSecretUtf16Units) {
            return IoError::other(fmt::format("secret of {} UTF-16 code units exceeds the limit of {}", units,
                                              kMaxSecretUtf16Units));
        }
        return write_secret(secret);
    }

    // true when the entry was deleted, false when none existed.
    virtual Result<bool> remove() = 0;

protected:
    virtual Result<void> write_secret(std::string_view secret) = 0;
};

// The platform's credential store: opens entries by service and account.
class Facility {
public:
    virtual ~Facility() = default;
    virtual Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) = 0;
};

// The current user's credential store of this system (the Secret Service
// on Linux).
std::unique_ptr<Facility> system_facility();

}  // namespace talvo::platform::credentials
