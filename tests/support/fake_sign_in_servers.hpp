#pragma once
// The sign-in's outside peers on loopback, for tests: the account server
// (authorization page, token, user-information and revocation paths) and the
// Feishu sign-in paths of the built-in service (configuration, code exchange
// and refresh, with Feishu's authorization page as a function a stand-in
// browser can act as). Each records every request,
// answers scripted replies per path first (in order) and otherwise behaves
// as the real service would: codes are bound to their PKCE challenge and
// redirect address, refresh tokens rotate, and a spent or unknown refresh
// token is refused with 400 invalid_grant.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/scripted_reply.hpp"

namespace talvo::test {

// A reply of another type than JSON (or an error status with a plain body).
ScriptedReply text_reply(int status, std::string body, std::string content_type = "text/plain");

// The part both fakes share: the server, the record, the scripts and a hook.
class ScriptedPeer {
public:
    using Fallback = std::function<ScriptedReply(const HttpRequest&)>;

    explicit ScriptedPeer(Fallback fallback);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string base_url() const;
    unsigned short port() const;
    // Answers the next request to `path` (the target without its query).
    void script(std::string path, ScriptedReply reply);
    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests_to(std::string_view path) const;
    // Called with each request before it is answered, on its connection's
    // thread (a test may block it to hold the answer back).
    void on_request(std::function<void(const HttpRequest&)> hook);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "a=b&c=d" (form or query) decoded: "+" is a space, "%XX" a byte.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);
// The value of `key` in a decoded form, or "" when absent.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key);
// The target of a request without its query.
std::string_view target_path(std::string_view target);

class FakeAccountServer {
public:
    static constexpr std::int64_t kDefaultLifetime = 3600;

    explicit FakeAccountServer(std::string client_id = "talvo-desktop");
    ~FakeAccountServer();

    ScriptedPeer& peer() { return *peer_; }
    std::string base_url() const { return peer_->base_url(); }
    std::string client_id() const { return client_id_; }

    // A refresh token as an earlier sign-in left it, valid now.
    std::string grant_refresh_token();
    bool refresh_token_valid(const std::string& token) const;
    // An access token the user-information path accepts.
    std::string grant_access_token();
    std::vector<std::string> revoked() const;
    // The user-information reply (JSON) and the lifetime of new tokens.
    void set_user_json(std::string json);
    void set_lifetime(std::int64_t seconds);

private:
    struct State;
    std::string client_id_;
    std::shared_ptr<State> state_;
    std::unique_ptr<ScriptedPeer> peer_;  // last: its threads use the state
};

class FakeFeishuService {
public:
    static constexpr std::int64_t kDefaultLifetime = 7200;
    // Where the configuration sends the browser; never fetched.
    static constexpr const char* kAccountsBaseUrl = "https://accounts.feishu.test";
    // The user the exchange answers with.
    static constexpr const char* kUserSub = "ou_fake";

    // Offers the sign-in with this client id.
    explicit FakeFeishuService(std::string client_id = "cli_fake");
    ~FakeFeishuService();

    ScriptedPeer& peer() { return *peer_; }
    std::string base_url() const { return peer_->base_url(); }

    // A refresh token of an earlier Feishu sign-in, valid now. The refresh
    // path keeps it valid (its reply carries no new one).
    std::string grant_refresh_token();
    bool refresh_token_valid(const std::string& token) const;

    // Feishu's authorization page for a browser that acts as it: checks the
    // address (the accounts site, this client id, response_type=code, a
    // loopback redirect to /callback, a state) and answers where the
    // browser goes next: the redirect address with a new code, bound to that
    // address, and the state; empty for an address the page refuses.
    std::string accounts_page(const std::string& authorize_url);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace talvo::test
