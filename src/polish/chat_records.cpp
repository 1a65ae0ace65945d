#include "polish/chat_records.hpp"

#include "config/json_codec.hpp"

namespace talvo::chat_wire {

// The three written shapes of ChatMessage, and the one read shape from which
// the kind is told by the members present.
struct TextMessage {
    std::string role;
    std::string content;
};
TALVO_JSON_DECLARE(TextMessage);

struct ToolCallsMessage {
    std::string role;
    std::optional<std::string> content;
    std::vector<ToolCall> tool_calls;
};
TALVO_JSON_DECLARE(ToolCallsMessage);

struct ToolResultMessage {
    std::string role;
    std::string tool_call_id;
    std::string content;
};
TALVO_JSON_DECLARE(ToolResultMessage);

struct AnyMessage {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
};
TALVO_JSON_DECLARE(AnyMessage);

// ChatToolsRequest with its two left-out-when-empty members as optionals.
struct ToolsRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    float temperature = 0.0f;
    bool stream = true;
    std::optional<std::vector<ToolDefinition>> tools;
    std::optional<std::string> tool_choice;
};
TALVO_JSON_DECLARE(ToolsRequest);

}  // namespace talvo::chat_wire

namespace talvo::json {

template <>
struct Describe<ThinkingConfig> {
    static constexpr auto desc = record<ThinkingConfig>("ThinkingConfig", field("type", &ThinkingConfig::type));
};

template <>
struct Describe<ChatRequest> {
    using R = ChatRequest;
    static constexpr auto desc = record<R>("ChatRequest",
                                           field("model", &R::model),
                                           field("messages", &R::messages),
                                           field("temperature", &R::temperature),
                                           field("thinking", &R::thinking).omit_when_none());
};

template <>
struct Describe<ChatStreamRequest> {
    using R = ChatStreamRequest;
    static constexpr auto desc = record<R>("ChatStreamRequest",
                                           field("model", &R::model),
                                           field("messages", &R::messages),
                                           field("temperature", &R::temperature),
                                           field("stream", &R::stream));
};

template <>
struct Describe<ResponseFormat> {
    static constexpr auto desc = record<ResponseFormat>("ResponseFormat", field("type", &ResponseFormat::type));
};

template <>
struct Describe<JsonChatRequest> {
    using R = JsonChatRequest;
    static constexpr auto desc = record<R>("JsonChatRequest",
                                           field("model", &R::model),
                                           field("messages", &R::messages),
                                           field("temperature", &R::temperature),
                                           field("response_format", &R::response_format));
};

template <>
struct Describe<ToolFunction> {
    using R = ToolFunction;
    static constexpr auto desc = record<R>("ToolFunction",
                                           field("name", &R::name),
                                           field("description", &R::description),
                                           field("parameters", &R::parameters));
};

template <>
struct Describe<ToolDefinition> {
    using R = ToolDefinition;
    static constexpr auto desc =
        record<R>("ToolDefinition", field("type", &R::type), field("function", &R::function));
};

template <>
struct Describe<ToolCallFunction> {
    using R = ToolCallFunction;
    static constexpr auto desc =
        record<R>("ToolCallFunction", field("name", &R::name), field("arguments", &R::arguments));
};

template <>
struct Describe<ToolCall> {
    using R = ToolCall;
    static constexpr auto desc =
        record<R>("ToolCall", field("id", &R::id), field("type", &R::type), field("function", &R::function));
};

template <>
struct Describe<chat_wire::TextMessage> {
    using R = chat_wire::TextMessage;
    static constexpr auto desc = record<R>("ChatMessage", field("role", &R::role), field("content", &R::content));
};

template <>
struct Describe<chat_wire::ToolCallsMessage> {
    using R = chat_wire::ToolCallsMessage;
    static constexpr auto desc = record<R>("ChatMessage",
                                           field("role", &R::role),
                                           field("content", &R::content).omit_when_none(),
                                           field("tool_calls", &R::tool_calls));
};

template <>
struct Describe<chat_wire::ToolResultMessage> {
    using R = chat_wire::ToolResultMessage;
    static constexpr auto desc = record<R>("ChatMessage",
                                           field("role", &R::role),
                                           field("tool_call_id", &R::tool_call_id),
                                           field("content", &R::content));
};

template <>
struct Describe<chat_wire::AnyMessage> {
    using R = chat_wire::AnyMessage;
    static constexpr auto desc = record<R>("ChatMessage",
                                           field("role", &R::role),
                                           field("content", &R::content),
                                           field("tool_calls", &R::tool_calls),
                                           field("tool_call_id", &R::tool_call_id));
};

template <>
struct Describe<chat_wire::ToolsRequest> {
    using R = chat_wire::ToolsRequest;
    static constexpr auto desc = record<R>("ChatToolsRequest",
                                           field("model", &R::model),
                                           field("messages", &R::messages),
                                           field("temperature", &R::temperature),
                                           field("stream", &R::stream),
                                           field("tools", &R::tools).omit_when_none(),
                                           field("tool_choice", &R::tool_choice).omit_when_none());
};

template <>
struct Describe<ChatMessageResponse> {
    static constexpr auto desc =
        record<ChatMessageResponse>("ChatMessageResponse", field("content", &ChatMessageResponse::content));
};

template <>
struct Describe<ChatChoice> {
    static constexpr auto desc = record<ChatChoice>("ChatChoice", field("message", &ChatChoice::message));
};

template <>
struct Describe<ChatResponse> {
    static constexpr auto desc = record<ChatResponse>("ChatResponse", field("choices", &ChatResponse::choices));
};

template <>
struct Describe<DeltaFunction> {
    using R = DeltaFunction;
    static constexpr auto desc =
        record<R>("DeltaFunction", field("name", &R::name), field("arguments", &R::arguments));
};

template <>
struct Describe<DeltaToolCall> {
    using R = DeltaToolCall;
    static constexpr auto desc = record<R>("DeltaToolCall",
                                           field("index", &R::index).or_default(),
                                           field("id", &R::id),
                                           field("function", &R::function));
};

template <>
struct Describe<ChatStreamDelta> {
    using R = ChatStreamDelta;
    static constexpr auto desc =
        record<R>("ChatStreamDelta", field("content", &R::content), field("tool_calls", &R::tool_calls));
};

template <>
struct Describe<ChatStreamChoice> {
    static constexpr auto desc =
        record<ChatStreamChoice>("ChatStreamChoice", field("delta", &ChatStreamChoice::delta).or_default());
};

template <>
struct Describe<ChatStreamChunk> {
    static constexpr auto desc =
        record<ChatStreamChunk>("ChatStreamChunk", field("choices", &ChatStreamChunk::choices).or_default());
};

}  // namespace talvo::json

namespace talvo::chat_wire {

TALVO_JSON_DEFINE(TextMessage)
TALVO_JSON_DEFINE(ToolCallsMessage)
TALVO_JSON_DEFINE(ToolResultMessage)
TALVO_JSON_DEFINE(AnyMessage)
TALVO_JSON_DEFINE(ToolsRequest)

namespace {

template <class W>
void write_message(W& w, const ChatMessage& m) {
    switch (m.shape) {
        case ChatMessage::Shape::Text:
            json::Codec<TextMessage>::write(w, TextMessage{m.role, m.content.value_or(std::string())});
            return;
        case ChatMessage::Shape::ToolCalls:
            json::Codec<ToolCallsMessage>::write(w, ToolCallsMessage{m.role, m.content, m.tool_calls});
            return;
        case ChatMessage::Shape::ToolResult:
            json::Codec<ToolResultMessage>::write(
                w, ToolResultMessage{m.role, m.tool_call_id, m.content.value_or(std::string())});
            return;
    }
}

// The kind follows from the members: a tool call id makes a tool result, a
// tool-call list an assistant's call turn, anything else is text. Text and
// tool results need their content.
bool message_from(AnyMessage any, ChatMessage& out, std::string& missing) {
    const bool needs_content = any.tool_call_id || !any.tool_calls;
    if (needs_content && !any.content) {
        missing = "content";
        return false;
    }
    if (any.tool_call_id) {
        out = ChatMessage::tool_result(std::move(*any.tool_call_id), std::move(*any.content));
        out.role = std::move(any.role);
    } else if (any.tool_calls) {
        out = ChatMessage::assistant_tool_calls(std::move(any.content), std::move(*any.tool_calls));
        out.role = std::move(any.role);
    } else {
        out = ChatMessage::text(std::move(any.role), std::move(*any.content));
    }
    return true;
}

ToolsRequest to_wire(const ChatToolsRequest& r) {
    ToolsRequest w{r.model, r.messages, r.temperature, r.stream, std::nullopt, r.tool_choice};
    if (!r.tools.empty()) w.tools = r.tools;
    return w;
}

ChatToolsRequest from_wire(ToolsRequest w) {
    return ChatToolsRequest{std::move(w.model), std::move(w.messages), w.temperature, w.stream,
                            w.tools ? std::move(*w.tools) : std::vector<ToolDefinition>{}, std::move(w.tool_choice)};
}

}  // namespace
}  // namespace talvo::chat_wire

namespace talvo {

TALVO_JSON_DEFINE(ThinkingConfig)
TALVO_JSON_DEFINE(ChatRequest)
TALVO_JSON_DEFINE(ChatStreamRequest)
TALVO_JSON_DEFINE(ResponseFormat)
TALVO_JSON_DEFINE(JsonChatRequest)
TALVO_JSON_DEFINE(ToolFunction)
TALVO_JSON_DEFINE(ToolDefinition)
TALVO_JSON_DEFINE(ToolCallFunction)
TALVO_JSON_DEFINE(ToolCall)
TALVO_JSON_DEFINE(ChatMessageResponse)
TALVO_JSON_DEFINE(ChatChoice)
TALVO_JSON_DEFINE(ChatResponse)
TALVO_JSON_DEFINE(DeltaFunction)
TALVO_JSON_DEFINE(DeltaToolCall)
TALVO_JSON_DEFINE(ChatStreamDelta)
TALVO_JSON_DEFINE(ChatStreamChoice)
TALVO_JSON_DEFINE(ChatStreamChunk)

ChatMessage ChatMessage::text(std::string role, std::string content) {
    ChatMessage m;
    m.shape = Shape::Text;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

ChatMessage ChatMessage::assistant_tool_calls(std::optional<std::string> content, std::vector<ToolCall> calls) {
    ChatMessage m;
    m.shape = Shape::ToolCalls;
    m.role = "assistant";
    m.content = std::move(content);
    m.tool_calls = std::move(calls);
    return m;
}

ChatMessage ChatMessage::tool_result(std::string tool_call_id, std::string content) {
    ChatMessage m;
    m.shape = Shape::ToolResult;
    m.role = "tool";
    m.tool_call_id = std::move(tool_call_id);
    m.content = std::move(content);
    return m;
}

bool json_read(json::TextReader& r, ChatMessage& out) {
    chat_wire::AnyMessage any;
    if (!json::Codec<chat_wire::AnyMessage>::read(r, any)) return false;
    std::string missing;
    if (chat_wire::message_from(std::move(any), out, missing)) return true;
    r.fail_custom(fmt::format("missing field `{}`", missing));
    r.fix_position();
    return false;
}

bool json_read(const json::Value& v, ChatMessage& out, json::Error& e) {
    chat_wire::AnyMessage any;
    if (!json::Codec<chat_wire::AnyMessage>::read(v, any, e)) return false;
    std::string missing;
    if (chat_wire::message_from(std::move(any), out, missing)) return true;
    e = json::Error{fmt::format("missing field `{}`", missing)};
    return false;
}

void json_write(json::TextWriter& w, const ChatMessage& value) { chat_wire::write_message(w, value); }
void json_write(json::ValueWriter& w, const ChatMessage& value) { chat_wire::write_message(w, value); }

bool json_read(json::TextReader& r, ChatToolsRequest& out) {
    chat_wire::ToolsRequest wire;
    if (!json::Codec<chat_wire::ToolsRequest>::read(r, wire)) return false;
    out = chat_wire::from_wire(std::move(wire));
    return true;
}

bool json_read(const json::Value& v, ChatToolsRequest& out, json::Error& e) {
    chat_wire::ToolsRequest wire;
    if (!json::Codec<chat_wire::ToolsRequest>::read(v, wire, e)) return false;
    out = chat_wire::from_wire(std::move(wire));
    return true;
}

void json_write(json::TextWriter& w, const ChatToolsRequest& value) {
    json::Codec<chat_wire::ToolsRequest>::write(w, chat_wire::to_wire(value));
}
void json_write(json::ValueWriter& w, const ChatToolsRequest& value) {
    json::Codec<chat_wire::ToolsRequest>::write(w, chat_wire::to_wire(value));
}

std::string write_request_body(const ChatRequest& request) { return json::to_text(request); }
std::string write_request_body(const ChatStreamRequest& request) { return json::to_text(request); }
std::string write_request_body(const JsonChatRequest& request) { return json::to_text(request); }
std::string write_request_body(const ChatToolsRequest& request) { return json::to_text(request); }

Result<ChatResponse> read_chat_response(std::string_view body) { return json::from_text<ChatResponse>(body); }
Result<ChatStreamChunk> read_chat_stream_chunk(std::string_view data) {
    return json::from_text<ChatStreamChunk>(data);
}

}  // namespace talvo
