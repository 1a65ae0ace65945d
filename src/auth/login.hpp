#pragma once
// The two sign-in flows, from the button to the stored login: the account
// server's authorization-code grant with PKCE (auth_login) and the sign-in
// with a Feishu account through the built-in service (auth_login_feishu).
//
// Each runs as one task on the runtime. The browser comes back to a
// one-shot loopback listener whose wait runs on the blocking pool; the
// requests, the credential store and the settings file are used from the
// blocking pool too. The new login is stored under the sign-in lock, so a
// renewal or a sign-out never interleaves with it; nothing is held while
// the browser is away.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/commands.hpp"
#include "config/app_config.hpp"
#include "runtime/task.hpp"

namespace talvo::auth {

// Owns the cancel flag shared with the callback wait and sets it when
// destroyed, on every way out of a flow (the task's own destruction
// included), so a wait that still waits gives up at its next poll. It never
// clears the flag.
class CancelGuard {
public:
    explicit CancelGuard(bool start) : flag_(std::make_shared<std::atomic<bool>>(start)) {}
    ~CancelGuard() { flag_->store(true); }
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What the flows take besides the upkeep commands' context.
struct SignInParts {
    // The user's default web browser; none: it cannot be opened.
    platform::opener::Opener* browser = nullptr;
    // The process-wide exit request, read once as the cancel flag's start.
    const std::atomic<bool>* exit_requested = nullptr;
    // Starts one background cloud sync of this copy of the settings to the
    // built-in service address, without waiting for it; empty: none.
    std::function<void()> start_cloud_sync;
};

// A flow's end: the signed-in user, or the text the front end is shown.
struct SignInResult {
    std::optional<UserSummary> user;
    std::string error;
};

runtime::Task<SignInResult> login_with_account(Context ctx, SignInParts parts);
runtime::Task<SignInResult> login_with_feishu(Context ctx, SignInParts parts);

// The commands: the user as compact JSON, or the flow's text unchanged.
runtime::Task<CommandAnswer> auth_login(Context ctx, SignInParts parts);
runtime::Task<CommandAnswer> auth_login_feishu(Context ctx, SignInParts parts);

// The last six characters of an authorization code (the whole code when
// shorter), never cutting a character: all of it the log ever shows.
std::string code_suffix(std::string_view code);

// Whether the address is https ("https://", any case) with a host after it.
bool is_https_address(std::string_view address);

}  // namespace talvo::auth
