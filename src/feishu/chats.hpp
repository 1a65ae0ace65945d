#pragma once
// The chat list (the user's chats, then chatted contacts not among them),
// the contact search and sending a text message, through `lark-cli`.
// Blocking: each runs the tool once or twice and waits for it.

#include <optional>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "config/json_value.hpp"
#include "feishu/cli.hpp"
#include "feishu/records.hpp"

namespace talvo::feishu {

// One element of the chats reply's data.items: none without a string chat_id.
std::optional<LarkChatSummary> parse_chat_item(const json::Value& item);
// One element of the contacts reply's data.users: none without a non-empty
// string p2p_chat_id.
std::optional<LarkChatSummary> parse_chatted_contact(const json::Value& user);

// The chats in the tool's order, then each chatted contact whose chat is not
// listed yet. A failing chats call is only logged; a failing contacts call
// fails the list only when there is no chat to show.
Result<std::vector<LarkChatSummary>> list_chats(const LarkCli& cli);
// The chatted contacts matching `query` (all of them when it is empty).
Result<std::vector<LarkChatSummary>> search_contacts(const LarkCli& cli, const std::string& query);
// Sends `text` as a text message to a user ("ou_…", an open id) or a chat.
Result<void> send_message(const LarkCli& cli, const std::string& receive_id, const std::string& text);

// The request texts of a send, for tests: {"receive_id_type":"…"} and
// {"receive_id":"…","msg_type":"text","content":"{\"text\":\"…\"}"}.
std::string send_params(const std::string& receive_id);
std::string send_data(const std::string& receive_id, const std::string& text);

}  // namespace talvo::feishu
