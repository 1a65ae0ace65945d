#include "session/chat.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "platform/shell/shell.hpp"
#include "session/finisher.hpp"

namespace talvo::session {
namespace {

CommandAnswer null_answer() { return CommandAnswer::value("null"); }

// The chat's announcements never fail a command.
void announce(SessionHost& host, const SessionStateChanged& change) {
    (void)host.emit("session:state_changed", to_json(change));
}

SessionStateChanged chat_change(SessionState state) {
    SessionStateChanged change = state_only(state);
    change.is_chat = true;
    return change;
}

}  // namespace

void load_chat_page(SessionHost& host) {
    if (auto window = host.shell().window(kChatWindow)) (void)window->load_page();
}

runtime::Task<CommandAnswer> trigger_chat_mode_command(SessionManager session) {
    AppState& st = *session.state;
    {
        auto guard = co_await st.session_state->lock();
        if (*guard != SessionState::Idle) {
            co_return CommandAnswer::error(
                fmt::format("Cannot enter chat mode from state: {}", session_state_display(*guard)));
        }
    }
    st.chat_mode->store(true);
    load_chat_page(*session.host);
    {
        auto guard = co_await st.chat_history->lock();
        guard->clear();
    }
    SessionStateChanged ready = chat_change(SessionState::Ready);
    ready.chat_history = std::vector<ChatTurn>{};
    announce(*session.host, ready);
    announce(*session.host, chat_change(SessionState::Idle));
    co_return null_answer();
}

runtime::Task<CommandAnswer> send_chat_message_command(SessionManager session, std::string text) {
    AppState& st = *session.state;
    SessionHost& host = *session.host;
    std::string message(trim_white_space(text));
    if (message.empty()) co_return CommandAnswer::error("Empty message");

    // The generation this turn belongs to; a cancel or a new start moves it.
    std::uint64_t generation = 0;
    {
        auto guard = co_await st.session_state->lock();
        if (*guard != SessionState::Idle) {
            co_return CommandAnswer::error(
                fmt::format("Cannot send message from state: {}", session_state_display(*guard)));
        }
        *guard = SessionState::Processing;
        generation = st.pipeline_generation->load();
    }
    st.chat_mode->store(true);
    announce(host, chat_change(SessionState::Processing));

    auto finisher = finisher_of(host);
    ChatReply chat = co_await finisher->chat_turn(session, std::move(message));

    bool current = false;
    {
        auto guard = co_await st.session_state->lock();
        current = is_current(st, generation);
        if (current) {
            // "ready" carries the reply while the stored state is still
            // Processing; Idle follows in the same hold.
            SessionStateChanged ready = chat_change(SessionState::Ready);
            ready.polished_text = chat.reply;
            ready.chat_history = std::move(chat.history);
            ready.chat_error = chat.refusal;
            announce(host, ready);
            (void)store_and_announce(host, *guard, state_only(SessionState::Idle));
        }
    }
    if (!current) co_await forget_chat_reply(st, chat);
    co_return null_answer();
}

runtime::Task<void> forget_chat_reply(AppState& state, const ChatReply& chat) {
    if (!chat.reply_kept) co_return;
    auto guard = co_await state.chat_history->lock();
    // Unless the conversation was cleared or went on meanwhile.
    if (!guard->empty() && guard->back().role == "assistant" && guard->back().content == chat.reply) guard->pop_back();
}

runtime::Task<CommandAnswer> clear_chat_history_command(SessionManager session) {
    {
        auto guard = co_await session.state->chat_history->lock();
        guard->clear();
    }
    co_return null_answer();
}

}  // namespace talvo::session
