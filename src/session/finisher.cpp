#include "session/finisher.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvo::session {
namespace {

class PassThrough final : public TextFinisher {
public:
    runtime::Task<StepResult> polish(SessionManager, std::string transcript) override {
        co_return StepResult{std::move(transcript), std::nullopt};
    }

    runtime::Task<StepResult> translate(SessionManager, std::string text, bool) override {
        co_return StepResult{std::move(text), std::nullopt};
    }

    runtime::Task<ChatReply> chat_turn(SessionManager session, std::string transcript) override {
        ChatReply out;
        {
            auto guard = co_await session.state->chat_history->lock();
            out.history = *guard;
        }
        out.reply = std::move(transcript);
        co_return out;
    }
};

}  // namespace

std::shared_ptr<TextFinisher> pass_through_finisher() {
    static const auto shared = std::make_shared<PassThrough>();
    return shared;
}

std::shared_ptr<TextFinisher> finisher_of(const SessionHost& host) {
    const auto& f = host.services().finisher;
    return f ? f : pass_through_finisher();
}

}  // namespace talvo::session
