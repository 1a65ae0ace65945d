#pragma once
// A chat-completions service on loopback for tests: plain HTTP on
// 127.0.0.1, one thread per connection. It records every request, checks it
// as the real service would (path, bearer key, a JSON body with a model and
// messages) and answers with the next scripted reply: JSON, an error status,
// a body cut short, a stall, or pieces written with pauses (event streams).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/scripted_reply.hpp"

namespace talvo::test {

class FakeChatServer {
public:
    using Piece = ScriptedReply::Piece;
    using Reply = ScriptedReply;

    using Recorded = HttpRequest;

    // `api_key`: the bearer key every request must carry; a request without
    // it is answered 401, one to another path 404, before any scripted reply
    // is used.
    explicit FakeChatServer(std::string api_key, std::string path = "/chat/completions");
    ~FakeChatServer();
    FakeChatServer(const FakeChatServer&) = delete;
    FakeChatServer& operator=(const FakeChatServer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    unsigned short port() const;

    // Replies are used in order; without one the server answers 500.
    void push(Reply reply);
    // The next reply made from the request it answers: a model that acts on
    // what the conversation told it.
    void push_made(std::function<Reply(const Recorded&)> make);
    std::vector<Recorded> requests() const;
    // Called with each request as it arrives, before it is answered.
    void on_request(std::function<void(const Recorded&)> hook);

    // A reply to a chat completion whose first choice carries `content`
    // (nullopt: a null content).
    static std::string completion_body(const std::optional<std::string>& content);

    // Pieces of an event stream: one "data:" event, and the data of a chunk
    // carrying text or one tool-call fragment of the first choice.
    static std::string event(std::string_view data);
    static std::string text_chunk(std::string_view content);
    static std::string tool_fragment(std::size_t index,
                                     const std::optional<std::string>& id,
                                     const std::optional<std::string>& name,
                                     const std::optional<std::string>& arguments);

    // Closes the listener and every connection, ending held replies.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::test
