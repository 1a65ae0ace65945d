#include "dictionary/judge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/scalars.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<dictionary::JudgeWord> {
    using R = dictionary::JudgeWord;
    static constexpr auto desc = record<R>("JudgeWord", field("word", &R::word), field("desc", &R::desc));
};

template <>
struct Describe<dictionary::JudgeReply> {
    using R = dictionary::JudgeReply;
    static constexpr auto desc = record<R>("JudgeReply", field("words", &R::words).or_default());
};

template <>
struct Describe<dictionary::AutoAddedWords> {
    using R = dictionary::AutoAddedWords;
    static constexpr auto desc = record<R>("AutoAddedWords", field("words", &R::words));
};

}  // namespace talvo::json

namespace talvo::dictionary {

TALVO_JSON_DEFINE(JudgeWord)
TALVO_JSON_DEFINE(JudgeReply)
TALVO_JSON_DEFINE(AutoAddedWords)

const std::string_view kJudgeSystemPrompt =
    R"PROMPT(你是 talvo 的词典管家，负责判断哪些用户修正应该加入专属词典。

【输入格式】用户消息分两段：

1. `【注入文本】` —— 系统自动注入到应用的文本。注意：这不是原始 ASR 输出，而是经过【语音识别 → AI 润色 → 专属词典替换】之后的最终版本。如果用户仍然修改它，说明润色与现有词典都没覆盖到那个识别错误。

2. `【用户编辑轨迹】` —— 用户对【注入文本】做的连续修改，按时间顺序 [T1]...[TN]。[T1] 是编辑开始点（已经不是注入原样），[TN] 是最末状态。整条链路是：【注入文本】→ T1 → T2 → ... → TN。

【任务】结合【注入文本】作为基准，审视整个编辑轨迹（不仅看 TN），识别用户对 ASR 识别错误的纠正。只有这类"纠错"值得加入词典。

【必须排除】
- 用户在原文前/后/中间新追加的整段内容（续写，不是纠错）
- 语气 / 风格 / 同义词润色（例如 "所以" → "因此"）
- 仅标点或大小写的无意义变化
- 原文被整段删光后另起的不相关新内容
- 普通停用词（the / a / is / 的 / 了 等）

【保留的典型形态】
- 英文拼写 / 大小写修正："reject" → "React"、"git hub" → "GitHub"
- 专有名词替换：
- 术语用词：

【输出】严格 JSON：{"words": [{"word": "React", "desc": "前端框架名"}, {"word": "GitHub"}]}
- 没有值得学习的词 → {"words": []}
- 最多 5 个词
- desc: 根据上下文推测该词的含义或使用场景，10字以内；词义显而易见时可省略该字段
- 不要返回除 JSON 之外的任何文字)PROMPT";

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

AppError judge_error(std::string detail) { return AppError::polish(std::move(detail)); }

// The text after `prefix` without a closing fence, when it has one;
// otherwise the text as it is.
std::string_view unfence(std::string_view t, std::string_view prefix) {
    const std::string_view rest = t.substr(prefix.size());
    if (rest.size() >= kFence.size() && rest.ends_with(kFence)) return rest.substr(0, rest.size() - kFence.size());
    return t;
}

std::string_view fenced_inside(std::string_view reply) {
    const std::string_view t = trim_white_space(reply);
    if (t.starts_with(kJsonFence)) return unfence(t, kJsonFence);
    if (t.starts_with(kFence)) return unfence(t, kFence);
    return t;
}

}  // namespace

http::Options judge_http_options() {
    http::Options options;
    options.connect_timeout = kJudgeConnectTimeout;
    options.total_timeout = kJudgeTotalTimeout;
    return options;
}

std::vector<std::string> number_snapshots(const std::vector<std::string>& samples) {
    std::vector<std::string> lines;
    lines.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) lines.push_back(fmt::format("[T{}] {}", i + 1, samples[i]));
    return lines;
}

std::string judge_user_message(std::string_view text, const std::vector<std::string>& samples) {
    return fmt::format("【注入文本】\n{}\n\n【用户编辑轨迹】\n{}", text, fmt::join(number_snapshots(samples), "\n"));
}

JsonChatRequest judge_request(std::string model, std::string_view text, const std::vector<std::string>& samples) {
    JsonChatRequest request;
    request.model = std::move(model);
    request.messages = {{"system", std::string(kJudgeSystemPrompt)}, {"user", judge_user_message(text, samples)}};
    request.temperature = 0.0f;
    request.response_format = ResponseFormat{"json_object"};
    return request;
}

Result<JudgeReply> extract_json_reply(std::string_view reply) {
    if (auto whole = json::from_text<JudgeReply>(reply)) return whole;
    if (auto fenced = json::from_text<JudgeReply>(trim_white_space(fenced_inside(reply)))) return fenced;
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
        if (auto braced = json::from_text<JudgeReply>(reply.substr(open, close - open + 1))) return braced;
    }
    return fail(judge_error(fmt::format("judge could not parse reply: {}", prefix_scalars(reply, kReplyExcerptChars))));
}

std::vector<JudgeWord> filter_judge_words(const std::vector<JudgeWord>& words,
                                          const std::vector<std::string>& dictionary_texts) {
    std::vector<std::string> seen;  // existing texts, then accepted words, lower-cased
    seen.reserve(dictionary_texts.size() + kMaxJudgeWords);
    for (const auto& text : dictionary_texts) seen.push_back(to_lower_full(text));
    const auto known = [&](const std::string& key) { return std::find(seen.begin(), seen.end(), key) != seen.end(); };

    std::vector<JudgeWord> accepted;
    for (const auto& candidate : words) {
        if (accepted.size() == kMaxJudgeWords) break;
        const std::string_view word = trim_white_space(candidate.word);
        if (word.empty() || utf16_length(word) > kMaxWordUnits) continue;
        std::string key = to_lower_full(word);
        if (known(key)) continue;
        seen.push_back(std::move(key));

        std::optional<std::string> desc;
        if (candidate.desc) {
            const std::string_view trimmed = trim_white_space(*candidate.desc);
            if (!trimmed.empty()) desc.emplace(trimmed);
        }
        accepted.push_back({std::string(word), std::move(desc)});
    }
    return accepted;
}

Result<JudgeReply> ask_dictionary_judge(std::string_view text, const std::vector<std::string>& samples,
                                        const AiCredentials& credentials, const http::Options& options) {
    if (samples.empty()) return JudgeReply{};
    if (credentials.base_url.empty() || credentials.model.empty() || credentials.api_key.empty()) {
        return fail(judge_error("judge: missing AI credentials (base_url / model / api_key)"));
    }

    const http::Client client(options);
    const std::string body = write_request_body(judge_request(credentials.model, text, samples));
    auto sent = client.send(
        http::json_post(fmt::format("{}/chat/completions", credentials.base_url), credentials.api_key, body));
    if (!sent) return fail(judge_error("judge http: " + sent.error().detail()));
    if (sent->body_error) return fail(judge_error("judge read body: " + *sent->body_error));

    const std::string reply_body = http::decode_text(sent->body, sent->content_type);
    if (sent->status < 200 || sent->status > 299) {
        return fail(judge_error(fmt::format("judge {}: {}", http::status_display(sent->status), reply_body)));
    }
    auto envelope = read_chat_response(reply_body);
    if (!envelope) return fail(judge_error("judge parse envelope: " + envelope.error().detail()));
    if (envelope->choices.empty() || !envelope->choices.front().message.content) {
        return fail(judge_error("judge empty content"));
    }
    return extract_json_reply(*envelope->choices.front().message.content);
}

Result<std::vector<JudgeWord>> run_dictionary_judge(std::string_view text, const std::vector<std::string>& samples,
                                                    const std::vector<std::string>& dictionary_texts,
                                                    const AiCredentials& credentials,
                                                    const http::Options& options) {
    auto reply = ask_dictionary_judge(text, samples, credentials, options);
    if (!reply) return reply.take_error();
    return filter_judge_words(reply->words, dictionary_texts);
}

std::vector<DictionaryWord> to_auto_dictionary_words(const std::vector<JudgeWord>& accepted) {
    std::vector<DictionaryWord> learned;
    learned.reserve(accepted.size());
    for (const auto& word : accepted) learned.push_back({uuid_v4(), word.word, "auto", word.desc, 0});
    return learned;
}

}  // namespace talvo::dictionary
