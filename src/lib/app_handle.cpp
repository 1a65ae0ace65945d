#include "lib/app_handle.hpp"

#include <cstdio>
#include <cstdlib>

#include "auth/commands.hpp"
#include "config/credential_store.hpp"
#include "lib/startup_tasks.hpp"

namespace talvo::lib {

AppHandle::AppHandle(runtime::Executor executor, std::shared_ptr<CredentialStore> credentials, Subsystems subsystems)
    : executor_(std::move(executor)), credentials_(std::move(credentials)), subsystems_(std::move(subsystems)) {}

void AppHandle::attach_shell(platform::shell::Shell* shell) { shell_.store(shell); }

platform::shell::Shell& AppHandle::shell() const {
    platform::shell::Shell* s = shell_.load();
    if (!s) {
        // Commands and tasks run only while the application runs; reaching
        // here is a start-up ordering fault, not a recoverable state.
        std::fputs("talvo: the shell was used before the application was built or after it ended\n", stderr);
        std::abort();
    }
    return *s;
}

bool AppHandle::has_shell() const { return shell_.load() != nullptr; }

std::shared_ptr<AppState> AppHandle::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool AppHandle::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(state_mutex_);
    if (state_) return false;
    state_ = std::move(state);
    // From now on a call to the built-in services renews the sign-in first
    // when it has run out or is about to; the store outlives no handle.
    credentials_->set_token_renewal([weak = weak_from_this()](const std::optional<std::string>& refused) {
        const auto app = weak.lock();
        if (!app || !app->has_shell()) return;
        const auto state = app->state();
        if (!state) return;
        auth::Context context{*state, app->credentials(), app->shell(), app->subsystems().auth};
        auth::renew_before_use(context, refused);
    });
    // A key the keyring refused waits in config.json: watched until it moves.
    credentials_->set_refusal_watch([weak = weak_from_this()] {
        if (const auto app = weak.lock(); app && app->has_shell()) watch_keyring(*app);
    });
    return true;
}

}  // namespace talvo::lib
