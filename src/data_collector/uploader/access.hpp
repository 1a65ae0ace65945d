#pragma once
// Whether an upload run may still send. A run asks before every batch of a
// pass and before every phase: cloud sync still switched on, the run's
// account still signed in. The answer is the token to send with, read afresh
// (renewed first when it has run out), so a token read before a sign-out is
// never used after it, and a switch turned off stops the run at the next
// batch: what the server took before stays counted, nothing more goes out.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/app_config.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {
class CredentialStore;
}

namespace talvo::data_collector {

enum class UploadStop { SwitchedOff, SignedOut };

class UploadAccess {
public:
    virtual ~UploadAccess() = default;
    // The token for the next request, or why the run stops here. Blocking
    // (the settings lock, the keyring, a renewal): on the blocking pool.
    virtual std::variant<std::string, UploadStop> next_token() = 0;
    // After the service answered 401 to `refused`: a renewed token to try
    // once more with, or none. Blocking.
    virtual std::optional<std::string> after_refusal(const std::string& refused) = 0;

    // Why the run stopped; none while it may go on.
    const std::optional<UploadStop>& stopped() const { return stopped_; }
    void stop(UploadStop why) { stopped_ = why; }

private:
    std::optional<UploadStop> stopped_;
};

// next_token on the blocking pool: the token, or none once the run stops
// (the access keeps why).
runtime::Task<std::optional<std::string>> token_for_next(UploadAccess& access);

// Reads the live settings and the credential store, which must outlive it.
// `user_id`: the account the run started for; a run that started without
// one (the manual sync may) stops only on the token.
std::unique_ptr<UploadAccess> live_upload_access(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                                                 CredentialStore& credentials, std::optional<std::string> user_id);

}  // namespace talvo::data_collector
