/*
 * Gives each record its JSON form by pairing every key with a struct member. The Describe
 * specialisations hold these pairs as compile-time data, and the macros at the end define what the
 * header declares for each record. The specialisations come first because C++ requires one to be
 * declared before any use that would instantiate it.
 */
#include "feishu/records.hpp"

#include "config/json_codec.hpp"

namespace talvo::json {

using feishu::LarkChatMessages;
using feishu::LarkChatSummary;
using feishu::LarkMessage;

template <>
struct Describe<LarkChatSummary> {
    using R = LarkChatSummary;
    static constexpr auto desc = record<R>("LarkChatSummary",
                                           field("chatId", &R::chat_id),
                                           field("name", &R::name),
                                           field("chatType", &R::chat_type),
                                           field("unreadCount", &R::unread_count));
};

template <>
struct Describe<LarkMessage> {
    using R = LarkMessage;
    // Order counts here: it sets the order of the written keys and the nine positions when a
    // message is read from an array, so adding or moving a field changes both forms.
    static constexpr auto desc = record<R>("LarkMessage",
                                           field("messageId", &R::message_id),
                                           field("chatId", &R::chat_id),
                                           field("senderId", &R::sender_id),
                                           field("senderName", &R::sender_name),
                                           field("content", &R::content),
                                           field("isMarkdown", &R::is_markdown).or_default(),
                                           field("timestamp", &R::timestamp),
                                           field("chatType", &R::chat_type),
                                           field("needsReply", &R::needs_reply));
};

template <>
struct Describe<LarkChatMessages> {
    using R = LarkChatMessages;
    // Each entry of `messages` takes its form from LarkMessage's description above.
    static constexpr auto desc = record<R>("LarkChatMessages",
                                           field("chatId", &R::chat_id),
                                           field("chatName", &R::chat_name),
                                           field("chatType", &R::chat_type),
                                           field("messages", &R::messages),
                                           field("draft", &R::draft));
};

}  // namespace talvo::json

namespace talvo::feishu {

TALVO_JSON_DEFINE(LarkChatSummary)
TALVO_JSON_DEFINE(LarkMessage)
TALVO_JSON_DEFINE(LarkChatMessages)

}  // namespace talvo::feishu
