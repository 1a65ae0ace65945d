#include "lib/app_handle.hpp"

#include <cstdio>
#include <cstdlib>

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
    return true;
}

}  // namespace talvo::lib
