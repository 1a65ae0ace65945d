#include "support/fake_chat_server.hpp"

#include <mutex>

#include <fmt/format.h>

#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::test {

std::string FakeChatServer::completion_body(const std::optional<std::string>& content) {
    std::string text =
        R"({"id":"cmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)";
    if (content) json::append_quoted(text, *content);
    else text += "null";
    text += R"(},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
    return text;
}

std::string FakeChatServer::event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

std::string FakeChatServer::text_chunk(std::string_view content) {
    std::string text = R"({"id":"chunk-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)";
    json::append_quoted(text, content);
    return text + "}}]}";
}

std::string FakeChatServer::tool_fragment(std::size_t index,
                                          const std::optional<std::string>& id,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& arguments) {
    std::string call = fmt::format(R"({{"index":{})", index);
    if (id) {
        call += R"(,"id":)";
        json::append_quoted(call, *id);
        call += R"(,"type":"function")";
    }
    if (name || arguments) {
        call += R"(,"function":{)";
        if (name) {
            call += R"("name":)";
            json::append_quoted(call, *name);
        }
        if (arguments) {
            call += name ? R"(,"arguments":)" : R"("arguments":)";
            json::append_quoted(call, *arguments);
        }
        call += '}';
    }
    call += '}';
    return R"({"id":"chunk-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[)" + call +
           "]}}]}";
}

struct FakeChatServer::Impl {
    std::string api_key;
    std::string path;

    std::mutex m;
    std::vector<std::function<Reply(const Recorded&)>> replies;  // front first
    std::vector<Recorded> recorded;
    std::function<void(const Recorded&)> hook;

    // Declared last: its connections use the members above until it stops.
    std::unique_ptr<LoopbackServer> server;

    // The checks the real service makes before it looks at a request.
    std::optional<Reply> refusal(const Recorded& r) const {
        if (r.target != path) return Reply::json(error_body("not found"), 404);
        if (r.method != "POST") return Reply::json(error_body("method not allowed"), 405);
        const auto auth = r.headers.find("authorization");
        if (auth == r.headers.end() || auth->second != "Bearer " + api_key)
            return Reply::json(error_body("invalid api key"), 401);
        auto body = json::parse_value(r.body);
        if (!body || !body->is_object() || !body->contains("model") || !(*body)["model"].is_string() ||
            !body->contains("messages") || !(*body)["messages"].is_array())
            return Reply::json(error_body("invalid request body"), 400);
        return std::nullopt;
    }

    void handle(const Recorded& r, Connection& c) {
        std::optional<Reply> reply = refusal(r);
        std::function<void(const Recorded&)> seen;
        {
            std::lock_guard lock(m);
            recorded.push_back(r);
            seen = hook;
            if (!reply) {
                if (replies.empty()) {
                    reply = Reply::json(error_body("no scripted reply"), 500);
                } else {
                    reply = replies.front()(r);
                    replies.erase(replies.begin());
                }
            }
        }
        if (seen) seen(r);
        send_reply(c, *reply);
    }
};

FakeChatServer::FakeChatServer(std::string api_key, std::string path) : impl_(std::make_unique<Impl>()) {
    impl_->api_key = std::move(api_key);
    impl_->path = std::move(path);
    impl_->server = std::make_unique<LoopbackServer>(
        [impl = impl_.get()](const HttpRequest& r, Connection& c) { impl->handle(r, c); });
}

FakeChatServer::~FakeChatServer() { stop(); }

void FakeChatServer::stop() { impl_->server->stop(); }
std::string FakeChatServer::base_url() const { return impl_->server->base_url(); }
unsigned short FakeChatServer::port() const { return impl_->server->port(); }

void FakeChatServer::push(Reply reply) {
    push_made([reply = std::move(reply)](const Recorded&) { return reply; });
}

void FakeChatServer::push_made(std::function<Reply(const Recorded&)> make) {
    std::lock_guard lock(impl_->m);
    impl_->replies.push_back(std::move(make));
}

void FakeChatServer::on_request(std::function<void(const Recorded&)> hook) {
    std::lock_guard lock(impl_->m);
    impl_->hook = std::move(hook);
}

std::vector<FakeChatServer::Recorded> FakeChatServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

}  // namespace talvo::test
