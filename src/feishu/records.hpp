#pragma once
// The Feishu chat, message and chat-with-messages records as the front end
// sees them: camelCase keys in declaration order. Only LarkMessage is read
// back (the reply assistant's argument), strictly: an object with every
// field but isMarkdown and needsReply, or an array of exactly nine values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace talvo::feishu {

struct LarkChatSummary {
    std::string chat_id;
    std::string name;
    std::string chat_type;
    std::int64_t unread_count = 0;

    bool operator==(const LarkChatSummary&) const = default;
};
TALVO_JSON_DECLARE(LarkChatSummary);

struct LarkMessage {
    std::string message_id;
    std::string chat_id;
    std::string sender_id;
    std::string sender_name;
    std::string content;
    bool is_markdown = false;
    std::int64_t timestamp = 0;
    std::string chat_type = "p2p";
    std::optional<bool> needs_reply;  // written as null when absent

    bool operator==(const LarkMessage&) const = default;
};
TALVO_JSON_DECLARE(LarkMessage);

struct LarkChatMessages {
    std::string chat_id;
    std::string chat_name;
    std::string chat_type;
    std::vector<LarkMessage> messages;
    std::string draft;

    bool operator==(const LarkChatMessages&) const = default;
};
TALVO_JSON_DECLARE(LarkChatMessages);

}  // namespace talvo::feishu
