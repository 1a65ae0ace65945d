#include "feishu/ai_reply.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "config/credential_store.hpp"
#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<feishu::ReplyDraft> {
    using R = feishu::ReplyDraft;
    static constexpr auto desc = record<R>("ReplyDraft",
                                           field("messageId", &R::message_id),
                                           field("chatId", &R::chat_id),
                                           field("draft", &R::draft),
                                           field("edited", &R::edited));
};

template <>
struct Describe<feishu::ReplyDecision> {
    using R = feishu::ReplyDecision;
    static constexpr auto desc =
        record<R>("ReplyDecision", field("needs_reply", &R::needs_reply), field("draft", &R::draft));
};

}  // namespace talvo::json

namespace talvo::feishu {

TALVO_JSON_DEFINE(ReplyDraft)
TALVO_JSON_DEFINE(ReplyDecision)

namespace {

constexpr const char* kPromptIntro = "你是用户的飞书消息助手。分析收到的消息，判断是否需要回复，并生成合适的回复内容。";
constexpr const char* kPromptRules =
    "规则：\n"
    "- 纯打招呼、通知、已读无需回复的消息，needs_reply 设为 false\n"
    "- 有问题、请求、需要确认的消息，needs_reply 设为 true\n"
    "- 回复要简洁自然，符合即时通讯风格\n"
    "- 使用纯文本，不使用 Markdown";
constexpr const char* kPromptAnswerShape =
    R"(以 JSON 格式返回：{"needs_reply": true/false, "draft": "回复内容（needs_reply 为 false 时为空字符串）"})";
constexpr const char* kSelf = "我";

std::string_view relationship_word(const std::string& relationship) {
    if (relationship == "colleague") return "同事";
    if (relationship == "friend") return "朋友";
    if (relationship == "boss") return "上级";
    return "联系人";
}

std::string_view tone_word(const std::string& tone) { return tone == "formal" ? "正式" : "轻松"; }

std::string transcript_line(std::string_view speaker, const LarkMessage& m) {
    return fmt::format("{}：{}", speaker, m.content);
}

}  // namespace

std::vector<const LarkMessage*> select_recent_messages(const std::vector<LarkMessage>& messages,
                                                       const std::string& user_open_id, std::int64_t now_ms) {
    const std::int64_t cutoff = now_ms - kRecentWindowMs;
    std::size_t end = messages.size();
    if (!user_open_id.empty()) {
        // The user's own latest message is kept: it shows what was answered.
        auto own = std::find_if(messages.begin(), messages.end(),
                                [&](const LarkMessage& m) { return m.sender_id == user_open_id; });
        if (own != messages.end()) end = static_cast<std::size_t>(own - messages.begin()) + 1;
    }
    std::vector<const LarkMessage*> kept;
    for (std::size_t i = 0; i < end; ++i) {
        if (messages[i].timestamp >= cutoff) kept.push_back(&messages[i]);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

ChatClientSettings chat_client_settings(const AiProviderConfig& ai) {
    return {ai.base_url, ai.chat_model.empty() ? ai.model : ai.chat_model, ai.api_key};
}

Result<ReplyDecision> parse_reply_decision(std::string_view content) { return json::from_text<ReplyDecision>(content); }

std::string contact_sentence(const ContactProfile* profile) {
    if (!profile) return {};
    return fmt::format("对方是你的{}，请使用{}语气回复。", relationship_word(profile->relationship),
                       tone_word(profile->tone));
}

std::string reply_system_prompt(std::string_view contact_sentence) {
    return fmt::format("{}\n\n{}\n\n{}\n\n{}", kPromptIntro, contact_sentence, kPromptRules, kPromptAnswerShape);
}

std::string reply_transcript(const std::vector<LarkMessage>& messages, const std::string& user_open_id,
                             std::int64_t now_ms) {
    const auto selected = select_recent_messages(messages, user_open_id, now_ms);
    if (selected.empty()) {
        // Nothing recent: the newest message alone, under its sender's name.
        return messages.empty() ? std::string() : transcript_line(messages.front().sender_name, messages.front());
    }
    std::string out;
    for (const LarkMessage* m : selected) {
        if (!out.empty()) out += '\n';
        out += transcript_line(m->sender_id == user_open_id ? std::string_view(kSelf) : m->sender_name, *m);
    }
    return out;
}

std::string reply_user_message(std::string_view transcript) {
    return fmt::format("对话记录（按时间顺序）：\n{}\n\n请生成回复。", transcript);
}

Result<ReplyDraft> draft_reply(const std::vector<LarkMessage>& messages, const std::string& user_open_id,
                               const AppConfig& settings, CredentialStore& store, const ReplyOptions& options) {
    const std::string chat_id = messages.empty() ? std::string() : messages.front().chat_id;
    const auto& contacts = settings.feishu.contacts;
    auto profile = std::find_if(contacts.begin(), contacts.end(),
                                [&](const ContactProfile& c) { return c.chat_id == chat_id; });

    auto credentials = get_ai_credentials(settings, AiPurpose::Polish, store, options.origins);
    if (!credentials) return credentials.take_error();
    AiProviderConfig ai = settings.ai;
    ai.base_url = credentials->base_url;
    ai.model = credentials->model;
    ai.api_key = credentials->api_key;
    const ChatClientSettings client = chat_client_settings(ai);
    if (client.base_url.empty()) return fail(AppError::feishu(kMissingBaseUrl));
    if (client.api_key.empty()) return fail(AppError::feishu(kMissingApiKey));

    const std::int64_t now = options.now();
    JsonChatRequest request;
    request.model = client.model;
    request.messages = {{"system", reply_system_prompt(contact_sentence(profile == contacts.end() ? nullptr : &*profile))},
                        {"user", reply_user_message(reply_transcript(messages, user_open_id, now))}};
    request.temperature = kReplyTemperature;
    request.response_format = ResponseFormat{"json_object"};

    const http::Client http(options.http);
    auto sent = http.send(http::json_post(fmt::format("{}/chat/completions", client.base_url), client.api_key,
                                          write_request_body(request)));
    if (!sent) return fail(AppError::feishu(sent.error().detail()));
    if (sent->body_error) return fail(AppError::feishu(*sent->body_error));
    const std::string body = http::decode_text(sent->body, sent->content_type);
    if (sent->status < 200 || sent->status > 299) {
        return fail(AppError::feishu(fmt::format("AI API error {}: {}", http::status_display(sent->status), body)));
    }
    auto reply = read_chat_response(body);
    if (!reply) return fail(AppError::feishu("decode AI response: " + reply.error().detail()));

    std::string content;
    if (!reply->choices.empty() && reply->choices.front().message.content) {
        content = *reply->choices.front().message.content;
    }
    // An answer that is not exactly the asked-for object means no draft; the
    // text is neither repaired nor asked for again.
    auto decision = parse_reply_decision(content);

    auto target = std::find_if(messages.begin(), messages.end(), [&](const LarkMessage& m) {
        return !m.sender_id.empty() && m.sender_id != user_open_id;
    });
    if (target == messages.end()) target = messages.begin();
    ReplyDraft draft;
    if (target != messages.end()) {
        draft.message_id = target->message_id;
        draft.chat_id = target->chat_id;
    }
    if (decision) draft.draft = std::move(decision->draft);
    return draft;
}

runtime::Task<Result<ReplyDraft>> generate_reply(std::vector<LarkMessage> messages, std::string user_open_id,
                                                 std::shared_ptr<runtime::AsyncMutex<AppConfig>> config,
                                                 std::shared_ptr<CredentialStore> store, ReplyOptions options) {
    AppConfig settings;
    {
        auto live = co_await config->lock();
        settings = *live;
    }
    auto job = [messages = std::move(messages), user_open_id = std::move(user_open_id),
                settings = std::move(settings), store = std::move(store), options = std::move(options)] {
        return draft_reply(messages, user_open_id, settings, *store, options);
    };
    auto drafted = co_await runtime::spawn_blocking(std::move(job));
    if (!drafted) co_return fail(AppError::feishu(drafted.error().display()));
    co_return std::move(drafted).value();
}

}  // namespace talvo::feishu
