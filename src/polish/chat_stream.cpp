#include "polish/chat_stream.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/json_writer.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/http/http_client.hpp"
#include "platform/shell/shell.hpp"
#include "polish/sse.hpp"
#include "proxy/credentials.hpp"

namespace talvo {

const char* const AGENT_SYSTEM_PROMPT =
    "你是 talvo 语音助手，知识渊博、回答简洁。\n"
    "\n"
    "## 工具使用\n"
    "你可以调用系统工具来帮助用户操作电脑。可用工具包括：\n"
    "- 执行终端命令 (run_command)\n"
    "- 浏览目录 (list_directory)、读取文件 (read_file)、写入文件 (write_file)、移动/删除文件\n"
    "- 打开网页 (open_url)：用于在浏览器中打开网站/网页\n"
    "- 启动应用 (open_app)：用于打开本机安装的桌面应用程序\n"
    "- 读写剪贴板 (get_clipboard / set_clipboard)\n"
    "- 网络搜索 (web_search)、抓取网页 (web_fetch)\n"
    "- 记忆管理 (memory_save / memory_recall / memory_forget)\n"
    "\n"
    "### 使用原则\n"
    "1. 当用户请求涉及实际操作时，主动调用工具，不要只口头描述\n"
    "2. 可以一次调用多个工具来完成复杂任务\n"
    "3. 工具执行完成后，用自然语言简洁总结结果\n"
    "4. 纯聊天/知识问答直接回答，无需调用工具\n"
    "5. 危险操作（删除、写入）需用户确认，只读操作可自动执行\n"
    "6. 区分 open_url 和 open_app：网站(如百度/GitHub)用 open_url 传完整URL；桌面应用(如微信/VSCode)用 open_app "
    "传应用名称";

namespace {

constexpr std::string_view kLog = "talvo_lib::polish::client";
constexpr float kChatTemperature = 0.7f;
constexpr int kMaxRounds = 10;
// A server must not make one reply grow without bound: its text (resent
// whole with every delta), the tool calls it may open, the arguments text of
// one call, and an error body kept for the message.
constexpr std::size_t kMaxReplyTextBytes = 8u << 20;
constexpr std::size_t kMaxToolCalls = 64;
constexpr std::size_t kMaxArgumentsBytes = 8u << 20;
constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;

enum class Mode { Plain, Tools };

struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

// Everything one response leaves behind.
struct ResponseOutcome {
    std::optional<AppError> failure;
    std::string text;
    std::vector<PendingToolCall> pending;
};

// How an exchange the user stopped ends.
AppError interrupted(Mode mode) {
    log::info(kLog, mode == Mode::Tools ? "chat_stream_with_tools: aborted by user" : "chat_stream: aborted by user");
    return AppError::polish("interrupted");
}

void send_delta(platform::shell::Shell& shell, std::string_view delta, std::string_view accumulated) {
    std::string payload = R"({"accumulated":)";
    json::append_quoted(payload, accumulated);
    payload += R"(,"delta":)";
    json::append_quoted(payload, delta);
    payload += '}';
    (void)shell.emit("chat:delta", payload);
}

std::string_view trim_start(std::string_view s) {
    const std::string_view t = trim_white_space(s);
    return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Reads one response on the blocking pool: the status, then the event stream
// chunk by chunk. Owns copies of all it touches except the shell, which lives
// as long as the application.
class ResponseReader {
public:
    ResponseReader(Mode mode,
                   platform::shell::Shell& shell,
                   AbortFlag abort_flag,
                   std::shared_ptr<std::atomic<bool>> caller_gone)
        : mode_(mode), shell_(shell), abort_(std::move(abort_flag)), gone_(std::move(caller_gone)) {}

    int status() const { return status_; }

    ResponseOutcome run(const http::Client& http, const http::Request& request) {
        http::Client::Handlers handlers;
        handlers.on_head = [this](int status) {
            status_ = status;
            return true;
        };
        handlers.on_data = [this](std::string_view data) { return on_data(data); };
        auto done = http.stream(request, handlers);

        ResponseOutcome out;
        if (!done) {
            out.failure = AppError::polish(done.error().detail());
            return out;
        }
        if (status_ < 200 || status_ > 299) {
            if (done->body_error) error_body_.clear();
            out.failure = AppError::polish(fmt::format("API error {}: {}", http::status_display(status_), error_body_));
            return out;
        }
        if (failure_) {
            out.failure = std::move(failure_);
            return out;
        }
        if (done->body_error && !finished_) {
            out.failure = AppError::polish(fmt::format("stream error: {}", *done->body_error));
            return out;
        }
        out.text = std::move(text_);
        out.pending = std::move(pending_);
        return out;
    }

private:
    // False ends the transfer.
    bool on_data(std::string_view data) {
        if (gone_->load()) return false;
        if (status_ < 200 || status_ > 299) {
            const std::size_t room = kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, error_body_.size());
            error_body_.append(data.substr(0, room));
            return true;
        }
        sse_.append(data);
        if (abort_ && abort_->load()) {
            failure_ = interrupted(mode_);
            return false;
        }
        while (auto event = sse_.next_event()) {
            handle_event(*event);
            if (failure_ || finished_) return false;
        }
        if (sse_.pending_bytes() > SseBuffer::kMaxEventBytes) {
            failure_ = AppError::polish(
                fmt::format("stream error: an event of the reply exceeds {} bytes", SseBuffer::kMaxEventBytes));
            return false;
        }
        return true;
    }

    void handle_event(std::string_view event) {
        if (!valid_utf8(event)) return;
        while (!event.empty()) {
            const std::size_t end = event.find('\n');
            const std::string_view piece = trim_start(event.substr(0, end));
            event.remove_prefix(end == std::string_view::npos ? event.size() : end + 1);

            if (piece.size() < 5 || !piece.starts_with("data:")) continue;
            const std::string_view rest = trim_white_space(piece.substr(5));
            if (rest.empty()) continue;
            if (rest == "[DONE]") {
                if (mode_ == Mode::Plain) {
                    finished_ = true;
                    return;
                }
                continue;
            }
            auto chunk = read_chat_stream_chunk(rest);
            if (!chunk) {
                if (mode_ == Mode::Plain) log::debug(kLog, "chat_stream: 跳过 unparseable chunk: {}", chunk.error().detail());
                continue;
            }
            apply(*chunk);
            if (failure_) return;
        }
    }

    void apply(const ChatStreamChunk& chunk) {
        for (const ChatStreamChoice& choice : chunk.choices) {
            const ChatStreamDelta& delta = choice.delta;
            if (delta.content && !delta.content->empty()) {
                if (text_.size() + delta.content->size() > kMaxReplyTextBytes) {
                    failure_ = AppError::polish(
                        fmt::format("stream error: the reply's text exceeds {} bytes", kMaxReplyTextBytes));
                    return;
                }
                text_ += *delta.content;
                send_delta(shell_, *delta.content, text_);
            }
            if (mode_ == Mode::Plain) return;  // only the first choice's text
            if (delta.tool_calls) {
                for (const DeltaToolCall& fragment : *delta.tool_calls) {
                    if (!apply_fragment(fragment)) return;
                }
            }
        }
    }

    bool apply_fragment(const DeltaToolCall& fragment) {
        if (fragment.index >= kMaxToolCalls) {
            failure_ = AppError::polish(fmt::format(
                "stream error: tool call index {} exceeds the limit of {} calls", fragment.index, kMaxToolCalls));
            return false;
        }
        if (fragment.index >= pending_.size()) pending_.resize(fragment.index + 1);
        PendingToolCall& entry = pending_[fragment.index];
        if (fragment.id) entry.id = *fragment.id;
        if (!fragment.function) return true;
        if (fragment.function->name) entry.name = *fragment.function->name;
        if (fragment.function->arguments) {
            if (entry.arguments.size() + fragment.function->arguments->size() > kMaxArgumentsBytes) {
                failure_ = AppError::polish(fmt::format(
                    "stream error: the arguments of tool call {} exceed {} bytes", fragment.index, kMaxArgumentsBytes));
                return false;
            }
            entry.arguments += *fragment.function->arguments;
        }
        return true;
    }

    Mode mode_;
    platform::shell::Shell& shell_;
    AbortFlag abort_;
    std::shared_ptr<std::atomic<bool>> gone_;

    int status_ = 0;
    std::string error_body_;
    SseBuffer sse_;
    std::string text_;
    std::vector<PendingToolCall> pending_;
    bool finished_ = false;  // "[DONE]" of the plain stream
    std::optional<AppError> failure_;
};

// Tells a transfer still running on the blocking pool that nobody waits for
// it any more (the caller's task was cancelled), so it stops at its next chunk.
struct CallerGuard {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    CallerGuard() = default;
    CallerGuard(const CallerGuard&) = delete;
    CallerGuard& operator=(const CallerGuard&) = delete;
    ~CallerGuard() { gone->store(true); }
};

runtime::Task<ResponseOutcome> exchange(const PolishClient& client,
                                        std::string body,
                                        Mode mode,
                                        platform::shell::Shell& shell,
                                        AbortFlag abort_flag) {
    if (abort_flag && abort_flag->load()) {
        // Stopped while its tools ran or a card waited: nothing more is asked.
        ResponseOutcome out;
        out.failure = interrupted(mode);
        co_return out;
    }
    CallerGuard guard;
    // The key is taken on the pool for each request, so every round of a
    // turn goes out with the token as it is then (renewed when due); a 401
    // from the relay is tried once more with a renewed one.
    auto job = [http = client.http(), url = client.completions_url(), key = client.api_key(),
                relay = client.relay_key(), body = std::move(body), mode, shell = &shell,
                abort_flag = std::move(abort_flag), gone = guard.gone] {
        const std::string first = relay && relay->now ? relay->now() : key;
        auto reader = std::make_shared<ResponseReader>(mode, *shell, abort_flag, gone);
        ResponseOutcome out = reader->run(http, http::json_post(url, first, body, true));
        if (reader->status() != 401 || !relay || !relay->after_refusal) return out;
        const auto renewed = relay->after_refusal(first);
        if (!renewed) return out;
        reader = std::make_shared<ResponseReader>(mode, *shell, abort_flag, gone);
        return reader->run(http, http::json_post(url, *renewed, body, true));
    };
    auto joined = co_await runtime::spawn_blocking(std::move(job));
    if (!joined) {
        ResponseOutcome out;
        out.failure = AppError::polish(fmt::format("stream error: {}", joined.error().display()));
        co_return out;
    }
    co_return std::move(joined).value();
}

std::string system_prompt(std::string_view base,
                          const std::optional<std::string>& context_section,
                          const std::optional<std::string>& memory_section) {
    std::string prompt(base);
    if (context_section && !context_section->empty()) prompt = fmt::format("{}\n\n{}", prompt, *context_section);
    if (memory_section && !memory_section->empty()) prompt = fmt::format("{}\n\n{}", prompt, *memory_section);
    return prompt;
}

std::vector<ToolCall> collect_tool_calls(std::vector<PendingToolCall>& pending) {
    std::vector<ToolCall> calls;
    for (PendingToolCall& p : pending) {
        if (p.id.empty()) continue;
        ToolCall call;
        call.id = std::move(p.id);
        call.function.name = std::move(p.name);
        call.function.arguments = std::move(p.arguments);
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

runtime::Task<Result<std::string>> chat_stream(const PolishClient& client,
                                               platform::shell::Shell& shell,
                                               std::vector<ChatTurn> history,
                                               std::optional<std::string> context_section,
                                               std::optional<std::string> memory_section,
                                               AbortFlag abort_flag) {
    ChatStreamRequest request;
    request.model = client.model();
    request.messages.reserve(history.size() + 1);
    request.messages.push_back({"system", system_prompt(CHAT_SYSTEM_PROMPT, context_section, memory_section)});
    for (ChatTurn& turn : history) request.messages.push_back(std::move(turn));
    request.temperature = kChatTemperature;
    request.stream = true;

    ResponseOutcome outcome =
        co_await exchange(client, write_request_body(request), Mode::Plain, shell, std::move(abort_flag));
    if (outcome.failure) co_return fail(std::move(*outcome.failure));
    co_return std::move(outcome.text);
}

runtime::Task<Result<std::string>> chat_stream_with_tools(const PolishClient& client,
                                                          platform::shell::Shell& shell,
                                                          std::vector<ChatTurn> history,
                                                          std::vector<ToolDefinition> tools,
                                                          std::optional<std::string> context_section,
                                                          std::optional<std::string> memory_section,
                                                          AbortFlag abort_flag,
                                                          ToolRunner runner) {
    std::vector<ChatMessage> messages;
    messages.reserve(history.size() + 1);
    messages.push_back(
        ChatMessage::text("system", system_prompt(AGENT_SYSTEM_PROMPT, context_section, memory_section)));
    for (ChatTurn& turn : history) messages.push_back(ChatMessage::text(std::move(turn.role), std::move(turn.content)));

    for (int round = 0; round < kMaxRounds; ++round) {
        log::debug(kLog, "chat_stream_with_tools round {}: model={}, tools_count={}, messages_count={}", round,
                   client.model(), tools.size(), messages.size());
        ChatToolsRequest request;
        request.model = client.model();
        request.messages = messages;
        request.temperature = kChatTemperature;
        request.stream = true;
        request.tools = tools;
        if (!tools.empty()) request.tool_choice = "auto";

        ResponseOutcome outcome =
            co_await exchange(client, write_request_body(request), Mode::Tools, shell, abort_flag);
        if (outcome.failure) co_return fail(std::move(*outcome.failure));

        log::debug(kLog, "chat_stream_with_tools: content_len={}, tool_calls_count={}", outcome.text.size(),
                   outcome.pending.size());
        std::vector<ToolCall> calls = collect_tool_calls(outcome.pending);
        if (calls.empty()) co_return std::move(outcome.text);

        std::optional<std::string> content;
        if (!outcome.text.empty()) content = std::move(outcome.text);
        messages.push_back(ChatMessage::assistant_tool_calls(std::move(content), calls));

        auto running = runner(std::move(calls));
        std::vector<ToolExecutionResult> results = co_await std::move(running);
        for (ToolExecutionResult& r : results) {
            messages.push_back(ChatMessage::tool_result(std::move(r.call_id), std::move(r.output)));
        }
    }
    // Every round asked for tools: say so rather than answer with nothing.
    co_return fail(AppError::polish(
        fmt::format("the model was still calling tools after {} rounds; stopped at the round limit", kMaxRounds)));
}

}  // namespace talvo
