#pragma once
// The bodies of the typed chat's commands: entering chat mode, sending one
// message, emptying the conversation. The turn itself is the finisher's.

#include <string>
#include <string_view>

#include "config/commands.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::session {

// Idle only; empties the conversation and announces it, the stored state
// staying Idle.
runtime::Task<CommandAnswer> trigger_chat_mode_command(SessionManager session);
// One turn for the trimmed text, from Idle; the reply travels in
// "session:state_changed". A cancel or a new start during the turn makes it
// announce nothing more and leave the state alone.
runtime::Task<CommandAnswer> send_chat_message_command(SessionManager session, std::string text);
runtime::Task<CommandAnswer> clear_chat_history_command(SessionManager session);

// The window whose page follows a chat. Its page loads when first needed:
// a chat session asks for it before announcing itself, so that the page
// hears the whole chat (the shell holds what comes while it loads).
inline constexpr std::string_view kChatWindow = "chat";
void load_chat_page(SessionHost& host);

struct ChatReply;
// A turn whose session was cancelled meanwhile: its reply, never shown, does
// not stay in the conversation to be sent with the next request.
runtime::Task<void> forget_chat_reply(AppState& state, const ChatReply& chat);

}  // namespace talvo::session
