#include "support/fake_sign_in_servers.hpp"

#include <openssl/sha.h>

#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/url_encoding.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::test {

// ---- Shared ---------------------------------------------------------------------

namespace {

// RFC 7636's S256, written here apart from the code under test.
std::string s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0, value = 0;
    for (unsigned char byte : digest) {
        value = (value << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(value >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
    return out;
}

std::string query_of(std::string_view target) {
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

// A redirect to `location`, as an authorization page answers.
void redirect(Connection& c, std::string_view location) {
    c.send(fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                       location));
}

ScriptedReply oauth_error(int status, std::string_view error, std::string_view description) {
    std::string body = R"({"error":)";
    json::append_quoted(body, error);
    body += R"(,"error_description":)";
    json::append_quoted(body, description);
    return ScriptedReply::json(body + "}", status);
}

}  // namespace

ScriptedReply text_reply(int status, std::string body, std::string content_type) {
    ScriptedReply r = ScriptedReply::json(std::move(body), status);
    r.content_type = std::move(content_type);
    return r;
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        out.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    return out;
}

std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return {};
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

struct ScriptedPeer::Impl {
    Fallback fallback;
    mutable std::mutex m;
    std::map<std::string, std::deque<ScriptedReply>, std::less<>> scripts;
    std::vector<HttpRequest> recorded;
    std::function<void(const HttpRequest&)> hook;
    std::unique_ptr<LoopbackServer> server;  // last: its threads use the members above

    void handle(const HttpRequest& r, Connection& c) {
        std::optional<ScriptedReply> scripted;
        std::function<void(const HttpRequest&)> seen;
        {
            std::lock_guard lock(m);
            recorded.push_back(r);
            seen = hook;
            auto it = scripts.find(target_path(r.target));
            if (it != scripts.end() && !it->second.empty()) {
                scripted = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        if (seen) seen(r);
        if (scripted) return send_reply(c, *scripted);
        // The fallback may answer with a redirect: a 302 carries its body as
        // the Location.
        const ScriptedReply reply = fallback(r);
        if (reply.status == 302) return redirect(c, reply.body);
        send_reply(c, reply);
    }
};

ScriptedPeer::ScriptedPeer(Fallback fallback) : impl_(std::make_unique<Impl>()) {
    impl_->fallback = std::move(fallback);
    impl_->server =
        std::make_unique<LoopbackServer>([impl = impl_.get()](const HttpRequest& r, Connection& c) { impl->handle(r, c); });
}

ScriptedPeer::~ScriptedPeer() { stop(); }
void ScriptedPeer::stop() { impl_->server->stop(); }
std::string ScriptedPeer::base_url() const { return impl_->server->base_url(); }
unsigned short ScriptedPeer::port() const { return impl_->server->port(); }

void ScriptedPeer::script(std::string path, ScriptedReply reply) {
    std::lock_guard lock(impl_->m);
    impl_->scripts[std::move(path)].push_back(std::move(reply));
}

std::vector<HttpRequest> ScriptedPeer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

std::vector<HttpRequest> ScriptedPeer::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->m);
    std::vector<HttpRequest> out;
    for (const auto& r : impl_->recorded)
        if (target_path(r.target) == path) out.push_back(r);
    return out;
}

void ScriptedPeer::on_request(std::function<void(const HttpRequest&)> hook) {
    std::lock_guard lock(impl_->m);
    impl_->hook = std::move(hook);
}

// ---- The account server ------------------------------------------------------------

struct FakeAccountServer::State {
    std::string client_id;
    mutable std::mutex m;
    int counter = 0;
    struct Code {
        std::string challenge;
        std::string redirect_uri;
    };
    std::map<std::string, Code> codes;
    std::set<std::string> refresh_tokens, spent_refresh_tokens, access_tokens;
    std::vector<std::string> revoked;
    std::int64_t lifetime = kDefaultLifetime;
    std::string user_json =
        R"({"sub":"u-1","username":"lin","email":"lin@example.com","nickname":null,"avatar_url":null})";

    std::string next(std::string_view prefix) { return fmt::format("{}-{}", prefix, ++counter); }

    // A new pair; the caller holds m.
    ScriptedReply issue_tokens() {
        const std::string access = next("at"), refresh = next("rt");
        access_tokens.insert(access);
        refresh_tokens.insert(refresh);
        std::string body = R"({"access_token":)";
        json::append_quoted(body, access);
        body += R"(,"refresh_token":)";
        json::append_quoted(body, refresh);
        return ScriptedReply::json(body + fmt::format(R"(,"expires_in":{},"token_type":"Bearer","scope":"read"}})",
                                                      lifetime));
    }

    ScriptedReply authorize(const HttpRequest& r) {
        const auto q = decode_form(query_of(r.target));
        const std::string redirect_uri = form_value(q, "redirect_uri");
        if (r.method != "GET" || form_value(q, "response_type") != "code" || form_value(q, "client_id") != client_id ||
            form_value(q, "code_challenge_method") != "S256" || form_value(q, "code_challenge").size() != 43 ||
            redirect_uri.rfind("http://127.0.0.1:", 0) != 0 ||
            target_path(redirect_uri).find("/callback") == std::string::npos) {
            return oauth_error(400, "invalid_request", "bad authorization request");
        }
        std::lock_guard lock(m);
        // Longer than the six characters a log may show of it.
        const std::string code = next("code") + "-Xq7Lm2Pz";
        codes[code] = Code{form_value(q, "code_challenge"), redirect_uri};
        return text_reply(302, fmt::format("{}?code={}&state={}", redirect_uri, code,
                                           percent_encode(form_value(q, "state"))));
    }

    ScriptedReply token(const HttpRequest& r) {
        const auto type = r.headers.find("content-type");
        if (r.method != "POST" || type == r.headers.end() || type->second != "application/x-www-form-urlencoded") {
            return oauth_error(400, "invalid_request", "form body expected");
        }
        const auto form = decode_form(r.body);
        if (form_value(form, "client_id") != client_id) return oauth_error(401, "invalid_client", "unknown client");
        std::lock_guard lock(m);
        const std::string grant = form_value(form, "grant_type");
        if (grant == "authorization_code") {
            auto it = codes.find(form_value(form, "code"));
            if (it == codes.end()) return oauth_error(400, "invalid_grant", "unknown or used code");
            const Code code = it->second;
            codes.erase(it);
            if (code.redirect_uri != form_value(form, "redirect_uri"))
                return oauth_error(400, "invalid_grant", "redirect_uri mismatch");
            if (code.challenge != s256(form_value(form, "code_verifier")))
                return oauth_error(400, "invalid_grant", "code_verifier mismatch");
            return issue_tokens();
        }
        if (grant == "refresh_token") {
            const std::string presented = form_value(form, "refresh_token");
            if (!refresh_tokens.erase(presented)) return oauth_error(400, "invalid_grant", "refresh token spent or unknown");
            spent_refresh_tokens.insert(presented);
            return issue_tokens();
        }
        return oauth_error(400, "unsupported_grant_type", grant);
    }

    ScriptedReply userinfo(const HttpRequest& r) {
        const auto auth = r.headers.find("authorization");
        std::lock_guard lock(m);
        if (auth == r.headers.end() || auth->second.rfind("Bearer ", 0) != 0 ||
            !access_tokens.count(auth->second.substr(7))) {
            return oauth_error(401, "invalid_token", "unknown access token");
        }
        return ScriptedReply::json(user_json);
    }

    ScriptedReply revoke(const HttpRequest& r) {
        const auto q = decode_form(query_of(r.target));
        if (r.method != "POST" || form_value(q, "client_id") != client_id) return oauth_error(400, "invalid_request", "");
        std::lock_guard lock(m);
        const std::string token = form_value(q, "token");
        access_tokens.erase(token);
        revoked.push_back(token);
        return text_reply(200, "");
    }

    ScriptedReply route(const HttpRequest& r) {
        const std::string_view path = target_path(r.target);
        if (path == "/auth/oauth/authorize") return authorize(r);
        if (path == "/auth/oauth/token") return token(r);
        if (path == "/auth/oauth/userinfo") return userinfo(r);
        if (path == "/auth/oauth/revoke") return revoke(r);
        return text_reply(404, "not found");
    }
};

FakeAccountServer::FakeAccountServer(std::string client_id)
    : client_id_(client_id), state_(std::make_shared<State>()) {
    state_->client_id = std::move(client_id);
    peer_ = std::make_unique<ScriptedPeer>([state = state_](const HttpRequest& r) { return state->route(r); });
}

FakeAccountServer::~FakeAccountServer() { peer_->stop(); }

std::string FakeAccountServer::grant_refresh_token() {
    std::lock_guard lock(state_->m);
    const std::string token = state_->next("rt");
    state_->refresh_tokens.insert(token);
    return token;
}

bool FakeAccountServer::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(state_->m);
    return state_->refresh_tokens.count(token) > 0;
}

std::string FakeAccountServer::grant_access_token() {
    std::lock_guard lock(state_->m);
    const std::string token = state_->next("at");
    state_->access_tokens.insert(token);
    return token;
}

std::vector<std::string> FakeAccountServer::revoked() const {
    std::lock_guard lock(state_->m);
    return state_->revoked;
}

void FakeAccountServer::set_user_json(std::string json) {
    std::lock_guard lock(state_->m);
    state_->user_json = std::move(json);
}

void FakeAccountServer::set_lifetime(std::int64_t seconds) {
    std::lock_guard lock(state_->m);
    state_->lifetime = seconds;
}

// ---- The built-in service's Feishu sign-in paths -------------------------------------

struct FakeFeishuService::State {
    std::string client_id;
    mutable std::mutex m;
    int counter = 0;
    std::set<std::string> refresh_tokens;
    std::map<std::string, std::string> codes;  // code -> its redirect address

    ScriptedReply config(const HttpRequest& r) {
        if (r.method != "GET") return text_reply(405, "");
        std::lock_guard lock(m);
        std::string body = R"({"client_id":)";
        json::append_quoted(body, client_id);
        body += R"(,"accounts_base_url":)";
        json::append_quoted(body, kAccountsBaseUrl);
        return ScriptedReply::json(body + "}");
    }

    std::string page(const std::string& url) {
        const std::string prefix = std::string(kAccountsBaseUrl) + "/open-apis/authen/v1/authorize?";
        if (url.rfind(prefix, 0) != 0) return {};
        const auto q = decode_form(query_of(url));
        const std::string redirect_uri = form_value(q, "redirect_uri");
        if (form_value(q, "client_id") != client_id || form_value(q, "response_type") != "code" ||
            form_value(q, "state").empty() || redirect_uri.rfind("http://127.0.0.1:", 0) != 0 ||
            target_path(redirect_uri).find("/callback") == std::string::npos) {
            return {};
        }
        std::lock_guard lock(m);
        const std::string code = fmt::format("fcode-{}-Rt5Wn3", ++counter);
        codes[code] = redirect_uri;
        return fmt::format("{}?code={}&state={}", redirect_uri, code, percent_encode(form_value(q, "state")));
    }

    ScriptedReply exchange(const HttpRequest& r) {
        const auto type = r.headers.find("content-type");
        auto body = json::parse_value(r.body);
        if (r.method != "POST" || type == r.headers.end() || type->second != "application/json" || !body ||
            !body->is_object() || body->size() != 2 || !(*body)["code"].is_string() ||
            !(*body)["redirect_uri"].is_string()) {
            return text_reply(400, "bad exchange request");
        }
        std::lock_guard lock(m);
        const auto it = codes.find((*body)["code"].get<std::string>());
        if (it == codes.end()) return text_reply(400, "unknown or used code");
        const std::string bound = it->second;
        codes.erase(it);
        if (bound != (*body)["redirect_uri"].get<std::string>()) return text_reply(400, "redirect_uri mismatch");
        const int n = ++counter;
        const std::string refresh = fmt::format("frt-{}", n);
        refresh_tokens.insert(refresh);
        return ScriptedReply::json(fmt::format(
            R"({{"access_token":"fat-{}","refresh_token":"{}","token_type":"Bearer","expires_in":{},"scope":"",)"
            R"("sub":"{}","username":"飞书用户","email":"feishu@example.com","nickname":"小林",)"
            R"("avatar_url":"https://avatar.example/1.png"}})",
            n, refresh, kDefaultLifetime, kUserSub));
    }

    ScriptedReply refresh(const HttpRequest& r) {
        const auto type = r.headers.find("content-type");
        auto body = json::parse_value(r.body);
        if (r.method != "POST" || type == r.headers.end() || type->second != "application/json" || !body ||
            !body->is_object() || body->size() != 1 || !(*body)["refresh_token"].is_string()) {
            return text_reply(400, "bad refresh request");
        }
        std::lock_guard lock(m);
        if (!refresh_tokens.count((*body)["refresh_token"].get<std::string>())) {
            return text_reply(401, "无效的刷新令牌");
        }
        return ScriptedReply::json(fmt::format(
            R"({{"access_token":"fat-{}","token_type":"Bearer","expires_in":{},"scope":""}})", ++counter,
            kDefaultLifetime));
    }

    ScriptedReply route(const HttpRequest& r) {
        const std::string_view path = target_path(r.target);
        if (path == "/auth/feishu/config") return config(r);
        if (path == "/auth/feishu") return exchange(r);
        if (path == "/auth/feishu/refresh") return refresh(r);
        return text_reply(404, "not found");
    }
};

FakeFeishuService::FakeFeishuService(std::string client_id) : state_(std::make_shared<State>()) {
    state_->client_id = std::move(client_id);
    peer_ = std::make_unique<ScriptedPeer>([state = state_](const HttpRequest& r) { return state->route(r); });
}

FakeFeishuService::~FakeFeishuService() { peer_->stop(); }

std::string FakeFeishuService::grant_refresh_token() {
    std::lock_guard lock(state_->m);
    const std::string token = fmt::format("frt-{}", ++state_->counter);
    state_->refresh_tokens.insert(token);
    return token;
}

bool FakeFeishuService::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(state_->m);
    return state_->refresh_tokens.count(token) > 0;
}

std::string FakeFeishuService::accounts_page(const std::string& authorize_url) { return state_->page(authorize_url); }

}  // namespace talvo::test
