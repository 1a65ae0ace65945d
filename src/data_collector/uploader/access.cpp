#include "data_collector/uploader/access.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "config/credential_store.hpp"
#include "proxy/credentials.hpp"

namespace talvo::data_collector {
namespace {

class LiveAccess final : public UploadAccess {
public:
    LiveAccess(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings, CredentialStore& credentials,
               std::optional<std::string> user_id)
        : settings_(std::move(settings)), credentials_(credentials), user_id_(std::move(user_id)) {}

    std::variant<std::string, UploadStop> next_token() override {
        if (stopped()) return *stopped();
        // The token first: reading it may renew the sign-in, which patches
        // the settings read below.
        auto token = read_access_token(credentials_);
        {
            auto live = settings_->blocking_lock();
            if (!live->general.cloud_sync_enabled) return halt(UploadStop::SwitchedOff);
            if (user_id_ && (!live->auth.user || live->auth.user->sub != *user_id_)) return halt(UploadStop::SignedOut);
        }
        // A store that cannot be read is no sign-in to send with.
        if (!token || !token->has_value()) return halt(UploadStop::SignedOut);
        return std::move(**token);
    }

    std::optional<std::string> after_refusal(const std::string& refused) override {
        return token_after_refusal(credentials_, refused);
    }

private:
    UploadStop halt(UploadStop why) {
        stop(why);
        return why;
    }

    std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings_;
    CredentialStore& credentials_;
    std::optional<std::string> user_id_;
};

}  // namespace

runtime::Task<std::optional<std::string>> token_for_next(UploadAccess& access) {
    if (access.stopped()) co_return std::nullopt;
    auto ask = [&access] { return access.next_token(); };
    auto joined = co_await runtime::spawn_blocking(std::move(ask));
    if (!joined) {
        access.stop(UploadStop::SignedOut);
        co_return std::nullopt;
    }
    if (auto* next = std::get_if<std::string>(&joined.value())) co_return std::move(*next);
    co_return std::nullopt;
}

std::unique_ptr<UploadAccess> live_upload_access(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                                                 CredentialStore& credentials, std::optional<std::string> user_id) {
    return std::make_unique<LiveAccess>(std::move(settings), credentials, std::move(user_id));
}

}  // namespace talvo::data_collector
