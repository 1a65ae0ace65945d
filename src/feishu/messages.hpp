#pragma once
// Reading a chat's newest messages through `lark-cli` and making each one
// readable: plain text, Markdown for rich posts, a bracketed placeholder for
// every other kind; and looking up a user's name. Blocking, without state of
// their own: callers run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "config/json_value.hpp"
#include "feishu/cli.hpp"
#include "feishu/records.hpp"

namespace talvo::feishu {

// One page of at most `page_size` messages of the chat (a chat id, or a
// user's open id for a one-to-one chat), newest first.
Result<std::vector<LarkMessage>> list_messages(const LarkCli& cli, const std::string& chat_id,
                                               std::uint32_t page_size);
// The tool's arguments for that read, and their `--params` text.
std::vector<std::string> list_messages_args(const std::string& chat_id, std::uint32_t page_size);
std::string list_messages_params(const std::string& chat_id, std::uint32_t page_size);

// The items that have a string message_id, in order.
std::vector<LarkMessage> collect_lark_messages(const json::Value& items, const std::string& chat_id);
std::optional<LarkMessage> parse_lark_message(const json::Value& item, const std::string& chat_id);
// A rich post as Markdown, or "[富文本]" when it gives no text.
std::string extract_post_text(const json::Value& post);

// The user's display name ("未知" when the reply names none).
Result<std::string> get_user_name(const LarkCli& cli, const std::string& open_id);
// The tool's arguments for that look-up, and its request path: the id as
// one percent-encoded segment.
std::vector<std::string> user_name_args(const std::string& open_id);
std::string user_name_path(const std::string& open_id);

}  // namespace talvo::feishu
