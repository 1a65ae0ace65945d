#include "support/fake_upload_service.hpp"

#include <mutex>

#include <fmt/format.h>

#include "config/json_value.hpp"

namespace talvo::test {

FakeUploadService::Reply FakeUploadService::Reply::json(int status, std::string body) {
    return Reply{ScriptedReply::json(std::move(body), status)};
}

FakeUploadService::Reply FakeUploadService::Reply::slow(std::chrono::milliseconds delay) {
    Reply r = json(200, "{}");
    r.delay = delay;
    return r;
}

FakeUploadService::Reply FakeUploadService::Reply::stalled() {
    Reply r;
    r.reply.stall = true;
    r.reply.head_first = false;
    return r;
}

FakeUploadService::Reply FakeUploadService::Reply::refused() {
    Reply r;
    r.refuse = true;
    return r;
}

namespace {

constexpr const char* kUploadPath = "/v1/data/upload";
constexpr const char* kProfilePath = "/v1/profile/sync";

std::optional<json::Value> records_of(const HttpRequest& request) {
    auto body = json::parse_value(request.body);
    if (!body || !body->is_object() || !body->contains("records") || !(*body)["records"].is_array())
        return std::nullopt;
    return (*body)["records"];
}

void answer(Connection& c, const FakeUploadService::Reply& reply) {
    if (reply.delay.count() > 0 && !c.pause(reply.delay)) return;
    if (reply.refuse) return;
    send_reply(c, reply.reply);
}

}  // namespace

struct FakeUploadService::Impl {
    std::string token;
    std::string prefix;

    mutable std::mutex m;
    std::vector<Reply> replies;  // front first
    std::chrono::milliseconds default_delay{0};
    std::optional<std::size_t> body_limit;
    std::vector<HttpRequest> recorded;
    bool recording = true;
    std::function<void(const HttpRequest&)> hook;

    // Declared last: its connections use the members above until it stops.
    std::unique_ptr<LoopbackServer> server;

    // What the real service answers before it looks at the content.
    std::optional<Reply> refusal(const HttpRequest& r) const {
        const bool upload = r.target == prefix + kUploadPath;
        const bool profile = r.target == prefix + kProfilePath;
        if (!upload && !profile) return Reply::json(404, R"({"error":"not found"})");
        if (r.method != (upload ? "POST" : "PUT")) return Reply::json(405, R"({"error":"method not allowed"})");
        const auto auth = r.headers.find("authorization");
        if (!token.empty() && (auth == r.headers.end() || auth->second != "Bearer " + token))
            return Reply::json(401, R"({"error":"invalid token"})");
        return std::nullopt;
    }

    Reply default_reply(const HttpRequest& r) const {
        Reply reply = Reply::json(200, "{}");
        reply.delay = default_delay;
        if (r.method == "POST") {
            // Envelopes are written compact, each opening with its type.
            std::size_t accepted = 0;
            for (auto at = r.body.find(R"({"type":)"); at != std::string::npos; at = r.body.find(R"({"type":)", at + 1))
                ++accepted;
            reply.reply.body = fmt::format(R"({{"accepted":{}}})", accepted);
        }
        return reply;
    }

    void handle(const HttpRequest& r, Connection& c) {
        std::optional<Reply> reply = refusal(r);
        std::function<void(const HttpRequest&)> seen;
        {
            std::lock_guard lock(m);
            if (!reply && body_limit && r.body.size() > *body_limit) {
                reply = Reply::json(413, R"({"error":"request entity too large"})");
            }
            if (recording) recorded.push_back(r);
            seen = hook;
            if (!reply) {
                if (replies.empty()) {
                    reply = default_reply(r);
                } else {
                    reply = std::move(replies.front());
                    replies.erase(replies.begin());
                }
            }
        }
        if (seen) seen(r);
        answer(c, *reply);
    }
};

FakeUploadService::FakeUploadService(std::string token, std::string prefix) : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(token);
    impl_->prefix = std::move(prefix);
    impl_->server = std::make_unique<LoopbackServer>(
        [impl = impl_.get()](const HttpRequest& r, Connection& c) { impl->handle(r, c); });
}

FakeUploadService::~FakeUploadService() { stop(); }

void FakeUploadService::stop() { impl_->server->stop(); }

std::string FakeUploadService::base_url() const { return impl_->server->base_url() + impl_->prefix; }

void FakeUploadService::push(Reply reply) {
    std::lock_guard lock(impl_->m);
    impl_->replies.push_back(std::move(reply));
}

void FakeUploadService::set_default_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->m);
    impl_->default_delay = delay;
}

void FakeUploadService::set_body_limit(std::size_t bytes) {
    std::lock_guard lock(impl_->m);
    impl_->body_limit = bytes;
}

void FakeUploadService::on_request(std::function<void(const HttpRequest&)> hook) {
    std::lock_guard lock(impl_->m);
    impl_->hook = std::move(hook);
}

void FakeUploadService::set_recording(bool on) {
    std::lock_guard lock(impl_->m);
    impl_->recording = on;
}

std::vector<HttpRequest> FakeUploadService::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

std::vector<std::string> FakeUploadService::record_types(const HttpRequest& request) {
    std::vector<std::string> out;
    if (auto records = records_of(request)) {
        for (const auto& e : *records) out.push_back(e.value("type", std::string("<no type>")));
    }
    return out;
}

std::vector<std::string> FakeUploadService::record_ids(const HttpRequest& request) {
    std::vector<std::string> out;
    if (auto records = records_of(request)) {
        for (const auto& e : *records) {
            const auto data = e.find("data");
            out.push_back(data != e.end() && data->is_object() ? data->value("id", std::string("<no id>"))
                                                              : std::string("<no data>"));
        }
    }
    return out;
}

}  // namespace talvo::test
