#include "support/fake_builtin_service.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace talvo::test {

namespace {

using namespace std::chrono_literals;

// The connection as the service writes to it: a stall ends when the
// client leaves, which is counted.
class Watched final : public Connection {
public:
    Watched(Connection& inner, std::function<void()> departed) : inner_(inner), departed_(std::move(departed)) {}

    bool send(std::string_view data) override { return inner_.send(data); }
    bool pause(std::chrono::milliseconds d) override { return inner_.pause(d); }
    bool peer_left(std::chrono::milliseconds limit) override { return inner_.peer_left(limit); }
    void hold() override {
        // pause(0) is false once the server stops.
        while (inner_.pause(0ms)) {
            if (inner_.peer_left(50ms)) {
                departed_();
                return;
            }
        }
    }

private:
    Connection& inner_;
    std::function<void()> departed_;
};

}  // namespace

struct FakeBuiltinService::Impl {
    std::string token;

    mutable std::mutex m;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<Reply>> replies;  // front first
    std::vector<HttpRequest> recorded;
    std::function<void(const HttpRequest&)> hook;
    std::size_t departures = 0;

    // Declared last: its connections use the members above until it stops.
    std::unique_ptr<LoopbackServer> server;

    void handle(const HttpRequest& r, Connection& c) {
        std::optional<Reply> reply;
        std::function<void(const HttpRequest&)> seen;
        {
            std::lock_guard lock(m);
            recorded.push_back(r);
            seen = hook;
            const auto auth = r.headers.find("authorization");
            auto scripted = replies.find(r.target);
            if (auth == r.headers.end() || auth->second != "Bearer " + token) {
                reply = Reply::json(error_body("invalid token"), 401);
            } else if (scripted == replies.end()) {
                reply = Reply::json(error_body("not found"), 404);
            } else if (scripted->second.empty()) {
                reply = Reply::json(error_body("no scripted reply"), 500);
            } else {
                reply = std::move(scripted->second.front());
                scripted->second.erase(scripted->second.begin());
            }
        }
        if (seen) seen(r);
        Watched watched(c, [this] {
            std::lock_guard lock(m);
            ++departures;
            changed.notify_all();
        });
        send_reply(watched, *reply);
    }
};

FakeBuiltinService::FakeBuiltinService(std::string token) : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(token);
    impl_->server = std::make_unique<LoopbackServer>(
        [impl = impl_.get()](const HttpRequest& r, Connection& c) { impl->handle(r, c); });
}

FakeBuiltinService::~FakeBuiltinService() { stop(); }

void FakeBuiltinService::stop() { impl_->server->stop(); }

std::string FakeBuiltinService::origin() const { return impl_->server->base_url(); }

void FakeBuiltinService::push(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->m);
    impl_->replies[path].push_back(std::move(reply));
}

std::vector<HttpRequest> FakeBuiltinService::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

void FakeBuiltinService::on_request(std::function<void(const HttpRequest&)> hook) {
    std::lock_guard lock(impl_->m);
    impl_->hook = std::move(hook);
}

bool FakeBuiltinService::wait_for_departures(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->m);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->departures >= count; });
}

}  // namespace talvo::test
