#pragma once
// The wire records of the chat-completions service: the request bodies, the
// plain reply and the chunks of a streamed reply. Requests are written with
// their members in declaration order; replies are read strictly (unknown
// members skipped, duplicates and wrong types refused).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/history.hpp"  // ChatTurn: the role/content message shape
#include "config/json.hpp"
#include "config/json_value.hpp"

namespace talvo {

// ---- Requests ----------------------------------------------------------------

struct ThinkingConfig {
    std::string type;  // the system sends "disabled"

    bool operator==(const ThinkingConfig&) const = default;
};
TALVO_JSON_DECLARE(ThinkingConfig);

// A plain completion: cleaning up and translation.
struct ChatRequest {
    std::string model;
    std::vector<ChatTurn> messages;
    float temperature = 0.0f;
    std::optional<ThinkingConfig> thinking;  // left out when absent

    bool operator==(const ChatRequest&) const = default;
};
TALVO_JSON_DECLARE(ChatRequest);

// A streamed completion without tools: plain chat.
struct ChatStreamRequest {
    std::string model;
    std::vector<ChatTurn> messages;
    float temperature = 0.0f;
    bool stream = true;

    bool operator==(const ChatStreamRequest&) const = default;
};
TALVO_JSON_DECLARE(ChatStreamRequest);

struct ResponseFormat {
    std::string type;  // the system sends "json_object"

    bool operator==(const ResponseFormat&) const = default;
};
TALVO_JSON_DECLARE(ResponseFormat);

// A plain completion answered with a JSON object: the dictionary judge and
// the Feishu reply assistant.
struct JsonChatRequest {
    std::string model;
    std::vector<ChatTurn> messages;
    float temperature = 0.0f;
    ResponseFormat response_format;

    bool operator==(const JsonChatRequest&) const = default;
};
TALVO_JSON_DECLARE(JsonChatRequest);

struct ToolFunction {
    std::string name;
    std::string description;
    json::Value parameters;  // a JSON-Schema object

    bool operator==(const ToolFunction&) const = default;
};
TALVO_JSON_DECLARE(ToolFunction);

// A tool as offered to the model.
struct ToolDefinition {
    std::string type = "function";
    ToolFunction function;

    bool operator==(const ToolDefinition&) const = default;
};
TALVO_JSON_DECLARE(ToolDefinition);

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // JSON text, exactly as the service streamed it

    bool operator==(const ToolCallFunction&) const = default;
};
TALVO_JSON_DECLARE(ToolCallFunction);

struct ToolCall {
    std::string id;
    std::string type = "function";
    ToolCallFunction function;

    bool operator==(const ToolCall&) const = default;
};
TALVO_JSON_DECLARE(ToolCall);

// One message of a tool-calling conversation. Its shape follows from the
// kind of message; no member names it:
//   Text        role, content
//   ToolCalls   role, content (left out when absent), tool_calls
//   ToolResult  role, tool_call_id, content
struct ChatMessage {
    enum class Shape { Text, ToolCalls, ToolResult };

    Shape shape = Shape::Text;
    std::string role;
    std::optional<std::string> content;  // always present for Text and ToolResult
    std::vector<ToolCall> tool_calls;    // ToolCalls only
    std::string tool_call_id;            // ToolResult only

    static ChatMessage text(std::string role, std::string content);
    static ChatMessage assistant_tool_calls(std::optional<std::string> content, std::vector<ToolCall> calls);
    static ChatMessage tool_result(std::string tool_call_id, std::string content);

    bool operator==(const ChatMessage&) const = default;
};
TALVO_JSON_DECLARE(ChatMessage);

// A streamed completion that may call tools: the agent loop.
struct ChatToolsRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    float temperature = 0.0f;
    bool stream = true;
    std::vector<ToolDefinition> tools;       // left out when empty
    std::optional<std::string> tool_choice;  // left out when absent

    bool operator==(const ChatToolsRequest&) const = default;
};
TALVO_JSON_DECLARE(ChatToolsRequest);

// ---- Plain reply ---------------------------------------------------------------

struct ChatMessageResponse {
    std::optional<std::string> content;  // missing or null: no content

    bool operator==(const ChatMessageResponse&) const = default;
};
TALVO_JSON_DECLARE(ChatMessageResponse);

struct ChatChoice {
    ChatMessageResponse message;  // required

    bool operator==(const ChatChoice&) const = default;
};
TALVO_JSON_DECLARE(ChatChoice);

struct ChatResponse {
    std::vector<ChatChoice> choices;  // required

    bool operator==(const ChatResponse&) const = default;
};
TALVO_JSON_DECLARE(ChatResponse);

// ---- Streamed reply --------------------------------------------------------------

struct DeltaFunction {
    std::optional<std::string> name;
    std::optional<std::string> arguments;

    bool operator==(const DeltaFunction&) const = default;
};
TALVO_JSON_DECLARE(DeltaFunction);

// A fragment of a tool call; fragments with the same index form one call.
struct DeltaToolCall {
    std::uint64_t index = 0;  // missing: 0
    std::optional<std::string> id;
    std::optional<DeltaFunction> function;

    bool operator==(const DeltaToolCall&) const = default;
};
TALVO_JSON_DECLARE(DeltaToolCall);

struct ChatStreamDelta {
    std::optional<std::string> content;
    std::optional<std::vector<DeltaToolCall>> tool_calls;  // missing or null: none

    bool operator==(const ChatStreamDelta&) const = default;
};
TALVO_JSON_DECLARE(ChatStreamDelta);

struct ChatStreamChoice {
    ChatStreamDelta delta;  // missing: an empty delta

    bool operator==(const ChatStreamChoice&) const = default;
};
TALVO_JSON_DECLARE(ChatStreamChoice);

struct ChatStreamChunk {
    std::vector<ChatStreamChoice> choices;  // missing: none

    bool operator==(const ChatStreamChunk&) const = default;
};
TALVO_JSON_DECLARE(ChatStreamChunk);

// Compact request bodies.
std::string write_request_body(const ChatRequest& request);
std::string write_request_body(const ChatStreamRequest& request);
std::string write_request_body(const JsonChatRequest& request);
std::string write_request_body(const ChatToolsRequest& request);

// A plain reply's whole body, and the data of one stream event; the error is
// the JSON reader's.
Result<ChatResponse> read_chat_response(std::string_view body);
Result<ChatStreamChunk> read_chat_stream_chunk(std::string_view data);

}  // namespace talvo
