#pragma once
// The reply assistant: the user's language model reads the recent part of a
// conversation and drafts an answer, or leaves the draft empty when none is
// needed. It only drafts: nothing is sent to Feishu and the tool never runs
// here, so whatever other people wrote cannot make it act; sending stays the
// user's own step (feishu_send_reply).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/error.hpp"
#include "config/json.hpp"
#include "feishu/clock.hpp"
#include "feishu/records.hpp"
#include "platform/http/http_client.hpp"
#include "polish/chat_records.hpp"
#include "proxy/credentials.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {
class CredentialStore;
}

namespace talvo::feishu {

// The command's answer: the message the draft answers, its chat and the text.
struct ReplyDraft {
    std::string message_id;
    std::string chat_id;
    std::string draft;
    bool edited = false;

    bool operator==(const ReplyDraft&) const = default;
};
TALVO_JSON_DECLARE(ReplyDraft);

// What the model is told to answer; read strictly (both keys required, no
// repeated key), as an object or as the two-element array form.
struct ReplyDecision {
    bool needs_reply = false;
    std::string draft;

    bool operator==(const ReplyDecision&) const = default;
};
TALVO_JSON_DECLARE(ReplyDecision);

// A little freedom of wording, but still close to the conversation.
inline constexpr float kReplyTemperature = 0.3f;

inline constexpr const char* kMissingBaseUrl = "AI 服务未配置：请在设置中填写 Base URL 和 API Key";
inline constexpr const char* kMissingApiKey = "AI 服务未配置：请在设置中填写 API Key";

// The messages the model sees, oldest first: for a newest-first list, the
// user's own latest message and everything after it, none older than 48
// hours before `now_ms`.
std::vector<const LarkMessage*> select_recent_messages(const std::vector<LarkMessage>& messages,
                                                       const std::string& user_open_id, std::int64_t now_ms);

struct ChatClientSettings {
    std::string base_url;
    std::string model;  // chatModel when set, else model
    std::string api_key;
};
ChatClientSettings chat_client_settings(const AiProviderConfig& ai);

Result<ReplyDecision> parse_reply_decision(std::string_view content);

// "对方是你的…，请使用…语气回复。" for the chat's profile; empty without one.
std::string contact_sentence(const ContactProfile* profile);
std::string reply_system_prompt(std::string_view contact_sentence);
std::string reply_transcript(const std::vector<LarkMessage>& messages, const std::string& user_open_id,
                             std::int64_t now_ms);
std::string reply_user_message(std::string_view transcript);

struct ReplyOptions {
    ServiceOrigins origins = default_service_origins();
    http::Options http;
    MillisClock now = system_millis;
};

// The whole drafting on a copy of the settings: credentials, request,
// answer. Blocking (the credential store and the service are waited on).
Result<ReplyDraft> draft_reply(const std::vector<LarkMessage>& messages, const std::string& user_open_id,
                               const AppConfig& settings, CredentialStore& store, const ReplyOptions& options = {});

// The command's body: copies the settings under their lock, then drafts on
// the blocking pool.
runtime::Task<Result<ReplyDraft>> generate_reply(std::vector<LarkMessage> messages, std::string user_open_id,
                                                 std::shared_ptr<runtime::AsyncMutex<AppConfig>> config,
                                                 std::shared_ptr<CredentialStore> store, ReplyOptions options = {});

}  // namespace talvo::feishu
