#include "polish/client.hpp"

#include <chrono>

#include <fmt/format.h>

#include "config/json_codec.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "polish/chat_records.hpp"
#include "polish/prompts.hpp"
#include "proxy/credentials.hpp"

namespace talvo::json {

template <>
struct Describe<PolishResult> {
    using R = PolishResult;
    static constexpr auto desc = record<R>("PolishResult",
                                           field("raw", &R::raw),
                                           field("polished", &R::polished),
                                           field("duration_ms", &R::duration_ms));
};

}  // namespace talvo::json

namespace talvo {

TALVO_JSON_DEFINE(PolishResult)

namespace {

constexpr std::string_view kLog = "talvo_lib::polish::client";

// Cleaning up must not reword freely; a translation may vary a little.
constexpr float kPolishTemperature = 0.0f;
constexpr float kTranslateTemperature = 0.3f;

using Clock = std::chrono::steady_clock;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The answer without what a model wraps around the text: reasoning models'
// leading <think>…</think> blocks, and the transcript's own tags echoed
// around it. An answer with neither is taken as it is. `cut_in_reasoning`
// is set when a <think> block never closed (a model stopped at its limit).
std::string unwrap_answer(std::string_view content, std::string_view tag, bool& cut_in_reasoning) {
    constexpr std::string_view kThinkOpen = "<think>";
    constexpr std::string_view kThinkClose = "</think>";
    std::string_view v = content;
    bool changed = false;
    cut_in_reasoning = false;
    for (;;) {
        const std::string_view rest = trim_white_space(v);
        if (!rest.starts_with(kThinkOpen)) break;
        const std::size_t close = rest.find(kThinkClose);
        cut_in_reasoning = close == std::string_view::npos;
        v = cut_in_reasoning ? std::string_view() : rest.substr(close + kThinkClose.size());
        changed = true;
    }
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    std::string_view text = trim_white_space(v);
    if (text.starts_with(open)) {
        text = trim_white_space(text.substr(open.size()));
        changed = true;
    }
    if (text.ends_with(close)) {
        text = trim_white_space(text.substr(0, text.size() - close.size()));
        changed = true;
    }
    return changed ? std::string(text) : std::string(content);
}

// Sends the request and takes the reply's text; a reply without usable text
// is a failure. `operation` names the call in the log ("polish",
// "translate"); `tag` is the one the input was wrapped in.
Result<PolishResult> exchange(const PolishClient& client,
                              const ChatRequest& request,
                              std::string_view input,
                              std::string_view operation,
                              std::string_view tag,
                              Clock::time_point started) {
    const std::string body = write_request_body(request);
    const std::string key = client.key_now();
    auto sent = client.http().send(http::json_post(client.completions_url(), key, body));
    // A token the relay refused: renewed once and tried once more.
    if (sent && sent->status == 401 && client.relay_key() && client.relay_key()->after_refusal) {
        if (auto renewed = client.relay_key()->after_refusal(key)) {
            sent = client.http().send(http::json_post(client.completions_url(), *renewed, body));
        }
    }
    if (!sent) return fail(AppError::polish(sent.error().detail()));
    const http::Response& response = *sent;
    if (response.body_error) {
        return fail(AppError::polish(fmt::format("error reading response body: {}", *response.body_error)));
    }
    if (response.status < 200 || response.status > 299) {
        return fail(
            AppError::polish(fmt::format("API error {}: {}", http::status_display(response.status), response.body)));
    }
    // The answer holds the user's cleaned text: its size, and the text
    // itself only when tracing.
    log::debug(kLog, "{} API raw response ({} bytes)", operation, response.body.size());
    log::trace(kLog, "{} API raw response: {}", operation, response.body);

    auto parsed = read_chat_response(response.body);
    if (!parsed) return fail(AppError::polish(fmt::format("error decoding response body: {}", parsed.error().detail())));

    // An answer without text is no clean-up: it would wipe out what the user
    // said, and taking the input in its place would pass for one.
    if (parsed->choices.empty()) return fail(AppError::polish("答复里没有候选结果"));
    if (!parsed->choices.front().message.content) return fail(AppError::polish("服务的答复里没有文字"));
    bool cut_in_reasoning = false;
    std::string result = unwrap_answer(*parsed->choices.front().message.content, tag, cut_in_reasoning);
    if (cut_in_reasoning) {
        return fail(AppError::polish("答复在推理中途结束（<think> 未闭合）"));
    }
    if (trim_white_space(result).empty()) {
        log::warn(kLog, "{} API returned no text", operation);
        return fail(AppError::polish("服务的答复里没有文字"));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return PolishResult{std::string(input), std::move(result), static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace

RelayKey relay_key_from(CredentialStore& store, std::string first) {
    RelayKey key;
    key.now = [store = &store, first = std::move(first)] {
        auto token = read_access_token(*store);
        return token && *token ? std::move(**token) : first;
    };
    key.after_refusal = [store = &store](const std::string& refused) { return token_after_refusal(*store, refused); };
    return key;
}

PolishClient::PolishClient(std::string base_url, std::string model, std::string api_key, http::Options options)
    : base_url_(std::move(base_url)), model_(std::move(model)), api_key_(std::move(api_key)), http_(options) {}

std::string PolishClient::completions_url() const { return fmt::format("{}/chat/completions", base_url_); }

Result<PolishResult> PolishClient::polish(std::string_view text,
                                          std::string_view custom_prompt,
                                          const std::vector<std::string>& hotwords,
                                          const PolishSections& sections) const {
    const auto started = Clock::now();
    std::string prompt = build_polish_prompt(custom_prompt, hotwords);
    replace_all(prompt, "{{text}}", text);
    for (const auto* section : {&sections.context, &sections.profile, &sections.clipboard}) {
        if (*section && !(*section)->empty()) prompt = fmt::format("{}\n\n{}", prompt, **section);
    }
    ChatRequest request;
    request.model = model_;
    request.messages = {{"system", std::move(prompt)},
                        {"user", build_polish_user_message(text)}};
    request.temperature = kPolishTemperature;
    request.thinking = ThinkingConfig{"disabled"};
    return exchange(*this, request, text, "polish", "transcription", started);
}

Result<PolishResult> PolishClient::translate(std::string_view text, std::string_view target) const {
    const auto started = Clock::now();
    ChatRequest request;
    request.model = model_;
    request.messages = {{"system", build_translation_prompt(target)},
                        {"user", fmt::format("<text>\n{}\n</text>", text)}};
    request.temperature = kTranslateTemperature;
    return exchange(*this, request, text, "translate", "text", started);
}

}  // namespace talvo
