#include "session/language_model.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/scalars.hpp"
#include "base/unicode.hpp"
#include "clipboard_history/history.hpp"
#include "config/store.hpp"
#include "context/context.hpp"
#include "memory/store.hpp"
#include "polish/chat_stream.hpp"
#include "polish/client.hpp"
#include "polish/prompts.hpp"
#include "proxy/credentials.hpp"
#include "tools/executor.hpp"
#include "tools/local_text.hpp"
#include "tools/tool.hpp"

namespace talvo::session {

std::chrono::seconds finish_request_limit(std::string_view text) {
    // A million characters is beyond any dictation; the cap keeps the product finite.
    const std::size_t hundreds = std::min<std::size_t>(scalar_count(text), 1'000'000) / 100;
    return kFinishRequestLimit + kFinishRequestPer100Chars * static_cast<std::int64_t>(hundreds);
}

namespace {

constexpr std::string_view kLog = "talvo_lib::session";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Whole milliseconds, at least one: libcurl reads zero as no limit.
std::chrono::milliseconds whole_ms(runtime::Duration d) {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// The clean-up's and the translation's transfer of `input`: the limits are
// scaled by the runtime's time scale here, on a worker, because libcurl
// waits them out on the blocking pool.
http::Options request_options(std::string_view input) {
    http::Options o;
    o.connect_timeout = std::min(whole_ms(runtime::scaled_here(kFinishConnectLimit)), o.connect_timeout);
    o.total_timeout = whole_ms(runtime::scaled_here(finish_request_limit(input)));
    return o;
}

// The chat stream's transfer: no overall limit, only silence ends it
// (libcurl counts whole seconds).
http::Options chat_options() {
    http::Options o;
    o.connect_timeout = std::min(whole_ms(runtime::scaled_here(kFinishConnectLimit)), o.connect_timeout);
    const auto silence = std::chrono::ceil<std::chrono::seconds>(runtime::scaled_here(kChatSilenceLimit));
    o.stall_time = std::max(std::chrono::seconds(1), silence);
    o.stall_bytes_per_second = 1;
    return o;
}

runtime::Task<AppConfig> settings_copy(const AppState& st) {
    auto guard = co_await st.config->lock();
    co_return clone_app_config(*guard);
}

// The newest turns of the conversation that fit in kChatHistoryBudget
// characters, the newest always, beginning with one of the user's: what the
// assistant is sent. A conversation grown past the model's context would
// otherwise be refused at every turn; the window keeps every turn.
std::vector<ChatTurn> turns_within_budget(std::vector<ChatTurn> turns) {
    std::size_t first = turns.size();
    std::size_t used = 0;
    while (first > 0) {
        const std::size_t size = estimated_tokens(turns[first - 1].content);
        if (first < turns.size() && used + size > kChatHistoryTokenBudget) break;
        used += size;
        --first;
    }
    while (first + 1 < turns.size() && turns[first].role != "user") ++first;
    if (first > 0) {
        log::info(kLog, "chat: sending the newest {} of {} turns", turns.size() - first, turns.size());
        turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(first));
    }
    return turns;
}

// Services say it in their own words; these are the ones of the common
// OpenAI-style services (and their Chinese ones).
bool refused_for_length(std::string_view error) {
    if (error.find("API error 400") == std::string_view::npos && error.find("API error 413") == std::string_view::npos)
        return false;
    const std::string lower = to_lower_full(error);
    for (std::string_view mark : {"context_length_exceeded", "context length", "context window", "maximum input length",
                                  "input length", "too many tokens", "reduce the length", "too long", "长度", "过长"}) {
        if (lower.find(mark) != std::string::npos) return true;
    }
    return false;
}

runtime::Task<std::vector<ChatTurn>> history_copy(const AppState& st) {
    auto guard = co_await st.chat_history->lock();
    co_return *guard;
}

// The credential store may wait on the keyring: resolved on the blocking pool.
runtime::Task<Result<AiCredentials>> credentials_for(SessionManager session, AppConfig settings, AiPurpose purpose) {
    // Copied, not moved, into the job: g++ 12 mishandles coroutine locals
    // moved into lambda captures.
    auto host = session.host;
    auto resolve = [host, settings, purpose]() -> Result<AiCredentials> {
        return get_ai_credentials(settings, purpose, host->credentials(), host->services().origins);
    };
    auto joined = co_await runtime::spawn_blocking(std::move(resolve));
    if (!joined) co_return fail(AppError::session(joined.error().display()));
    co_return std::move(joined).value();
}

// One request of the client made from `credentials`.
using Exchange = std::function<Result<PolishResult>(const PolishClient&)>;

// What the user is told when a step did not happen: which step, that its
// input was kept, and why.
std::string step_failure(std::string_view told, std::string_view why) {
    return fmt::format("{}（{}）", told, why);
}

// Runs one finishing step's request on the blocking pool: its answer tidied,
// or `input` with the step's WARN and `told` for the user when the request
// failed.
runtime::Task<StepResult> run_step(SessionManager session, AiCredentials credentials, Exchange exchange,
                                   const char* step, const char* fallback, const char* told, std::string input) {
    const auto limit = finish_request_limit(input);
    const http::Options options = request_options(input);
    auto host = session.host;
    auto job = [host, credentials, options, exchange] {
        PolishClient client(credentials.base_url, credentials.model, credentials.api_key, options);
        if (credentials.via_proxy) client.use_relay_key(relay_key_from(host->credentials(), credentials.api_key));
        return exchange(client);
    };
    const auto begun = std::chrono::steady_clock::now();
    auto joined = co_await runtime::spawn_blocking(std::move(job));
    Result<PolishResult> result = joined ? std::move(joined).value()
                                         : Result<PolishResult>(AppError::polish(joined.error().display()));
    if (!result) {
        log::warn(kLog, "{}: failed ({}), {}", step, result.error().display(), fallback);
        const bool timed_out = std::chrono::steady_clock::now() - begun >= options.total_timeout;
        std::string why = timed_out ? fmt::format("服务在 {} 秒内没有答复", limit.count()) : result.error().display();
        co_return StepResult{std::move(input), step_failure(told, why)};
    }
    log::info(kLog, "{}: done in {}ms", step, result->duration_ms);
    co_return StepResult{clean_transcript(result->polished), std::nullopt, true};
}

constexpr const char* kTranslationNotDone = "翻译未完成，已粘贴未翻译的文字";

class LanguageModelFinisher final : public TextFinisher {
public:
    runtime::Task<StepResult> polish(SessionManager session, std::string transcript) override {
        if (transcript.empty()) co_return StepResult{std::move(transcript), std::nullopt};
        AppState& st = *session.state;
        AppConfig settings = co_await settings_copy(st);
        if (!settings.polish.enabled) co_return StepResult{std::move(transcript), std::nullopt};

        // Named first: g++ 12 frees a temporary made inside a co_await twice.
        AppConfig resolved_from = clone_app_config(settings);
        Result<AiCredentials> credentials =
            co_await credentials_for(session, std::move(resolved_from), AiPurpose::Polish);
        if (!credentials) {
            log::warn(kLog, "polish: skipping ({})", credentials.error().display());
            co_return StepResult{std::move(transcript), step_failure(kPolishNotDone, credentials.error().display())};
        }
        std::vector<std::string> hotwords = build_hotword_entries(settings.dictionary.words);

        PolishSections sections;
        {
            auto guard = co_await st.foreground_context->lock();
            sections.context = build_app_context_section(guard->app_name);
        }
        sections.profile = build_profile_prompt(settings.profile);
        if (st.clipboard_history) {
            auto guard = co_await st.clipboard_history->entries.lock();
            sections.clipboard = clipboard_context_section(*guard);
        }

        Exchange polish = [transcript, hotwords, sections](const PolishClient& client) {
            return client.polish(transcript, "", hotwords, sections);
        };
        auto step = run_step(session, std::move(*credentials), std::move(polish), "polish", "using raw transcript",
                             kPolishNotDone.data(), transcript);
        co_return co_await std::move(step);
    }

    runtime::Task<StepResult> translate(SessionManager session, std::string text, bool translation_mode) override {
        if (text.empty()) co_return StepResult{std::move(text), std::nullopt};
        AppConfig settings = co_await settings_copy(*session.state);
        if (!translation_mode && !settings.translation.enabled) co_return StepResult{std::move(text), std::nullopt};

        std::string target = settings.translation.target_language;
        Result<AiCredentials> credentials =
            co_await credentials_for(session, std::move(settings), AiPurpose::Translation);
        if (!credentials) {
            log::warn(kLog, "translation: skipping ({})", credentials.error().display());
            co_return StepResult{std::move(text), step_failure(kTranslationNotDone, credentials.error().display())};
        }
        Exchange translate = [text, target](const PolishClient& client) { return client.translate(text, target); };
        auto step = run_step(session, std::move(*credentials), std::move(translate), "translation",
                             "using pre-translation text", kTranslationNotDone, text);
        co_return co_await std::move(step);
    }

    runtime::Task<ChatReply> chat_turn(SessionManager session, std::string message) override {
        AppState& st = *session.state;
        // This turn's own abort flag: an abort given before it began does not
        // stop it, and one given while it runs stops it for good, whatever
        // turns begin after.
        const AbortFlag aborted = st.abort_flag->load();
        // Tells this turn's tool confirmations from another turn's under the
        // same call id.
        const std::uint64_t turn = st.chat_turns ? st.chat_turns->fetch_add(1) + 1 : 0;
        ChatReply out;
        if (message.empty()) {
            out.history = co_await history_copy(st);
            co_return out;
        }

        AppConfig settings = co_await settings_copy(st);
        Result<AiCredentials> credentials = co_await credentials_for(session, std::move(settings), AiPurpose::Chat);
        if (!credentials) {
            log::warn(kLog, "chat: skipping ({})", credentials.error().display());
            out.refusal = credentials.error().display();
            out.reply = std::move(message);
            out.history = co_await history_copy(st);
            co_return out;
        }
        const bool via_relay = credentials->via_proxy;
        std::string first_key = credentials->api_key;
        PolishClient client(std::move(credentials->base_url), std::move(credentials->model),
                            std::move(credentials->api_key), chat_options());
        // Every round of the turn takes the token as it is then.
        if (via_relay) client.use_relay_key(relay_key_from(session.host->credentials(), std::move(first_key)));

        // The user's turn stays even when no answer comes.
        std::vector<ChatTurn> snapshot;
        LocalTexts local_texts;
        {
            auto guard = co_await st.chat_history->lock();
            guard->push_back(ChatTurn{"user", message});
            snapshot = turns_within_budget(*guard);
            const bool new_conversation = guard->size() == 1;
            if (st.chat_local_texts) {
                auto current = co_await st.chat_local_texts->lock();
                // A new conversation gets a list of its own: what an earlier
                // one read is not in it, and a turn of that one still
                // running (a card waiting, a slow stream) keeps its list.
                if (new_conversation || !*current) *current = std::make_shared<LocalTexts::element_type>();
                local_texts = *current;
            }
        }
        std::optional<std::string> context_section;
        std::optional<std::string> selected_text;
        {
            auto guard = co_await st.foreground_context->lock();
            context_section = context::format_context_section(*guard);
            selected_text = guard->selected_text;
        }
        if (selected_text) co_await keep_local_text(local_texts, std::move(*selected_text));
        std::optional<std::string> memory_prompt;
        std::vector<std::string> memory_texts;
        if (st.memory_store) {
            auto guard = co_await st.memory_store->lock();
            memory_prompt = build_memory_prompt(*guard);
            memory_texts = memory_prompt_texts(*guard);
        }
        // What memory puts in the prompt came from the machine, perhaps from
        // a file an earlier conversation read.
        for (std::string& text : memory_texts) co_await keep_local_text(local_texts, std::move(text));
        std::vector<ToolDefinition> definitions;
        if (st.tool_registry) definitions = st.tool_registry->definitions();
        log::info(kLog, "chat: tool_defs count = {}", definitions.size());

        // No lock is held while the model answers: the history may be
        // cleared meanwhile.
        platform::shell::Shell& shell = session.host->shell();
        Result<std::string> result = std::string();
        if (!definitions.empty()) {
            ToolRunner runner = chat_tool_runner(shell, st.tool_registry, turn, st.pending_confirmations,
                                                 st.abort_notify, local_texts, aborted);
            auto streamed = chat_stream_with_tools(client, shell, std::move(snapshot), std::move(definitions),
                                                   std::move(context_section), std::move(memory_prompt), aborted,
                                                   std::move(runner));
            result = co_await std::move(streamed);
        } else {
            auto streamed = chat_stream(client, shell, std::move(snapshot), std::move(context_section),
                                        std::move(memory_prompt), aborted);
            result = co_await std::move(streamed);
        }

        if (result) {
            log::info(kLog, "chat: got reply ({} chars)", scalar_count(*result));
            bool kept = false;
            {
                auto guard = co_await st.chat_history->lock();
                // An abort that came with the last chunk: the reply is never
                // shown, so it is not kept either.
                kept = !aborted->load();
                if (kept) guard->push_back(ChatTurn{"assistant", *result});
                out.history = *guard;
            }
            if (kept) {
                out.reply = std::move(*result);
                out.reply_kept = true;
                co_return out;
            }
            result = fail(AppError::polish("interrupted"));
        }
        const std::string error = result.error().display();
        if (error.find("interrupted") != std::string::npos) {
            log::info(kLog, "chat: interrupted by user");
        } else {
            log::warn(kLog, "chat: failed ({}), returning error message", error);
            // Shown to the user, never kept in the conversation.
            out.reply = refused_for_length(error) ? fmt::format("（AI 回答失败：{}。{}）", kChatTooLongText, error)
                                                  : fmt::format("（AI 回答失败：{}）", error);
        }
        out.history = co_await history_copy(st);
        co_return out;
    }
};

}  // namespace

std::size_t estimated_tokens(std::string_view text) {
    // In quarters of a token.
    std::size_t quarters = 0;
    for (const char32_t c : to_scalars(text)) {
        if (c < 0x80) quarters += 1;
        else if (c >= 0x10000) quarters += 8;  // emoji, rare CJK
        else if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
                 (c >= 0xFF00 && c <= 0xFFEF))
            quarters += 6;
        else quarters += 3;
    }
    return (quarters + 3) / 4;
}

std::string clean_transcript(std::string_view text) {
    std::string out(text);
    replace_all(out, "  \n", "\n");
    replace_all(out, "\r\n", "\n");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::shared_ptr<TextFinisher> language_model_finisher() {
    auto finisher = std::make_shared<LanguageModelFinisher>();
    return finisher;
}

}  // namespace talvo::session
