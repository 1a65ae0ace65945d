#include "polish/chat_records.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/json_codec.hpp"
#include "config/json_value.hpp"

namespace talvo {
namespace {

std::vector<ChatTurn> two_turns() { return {{"system", "s"}, {"user", "u\n\"q\""}}; }

TEST(ChatRequestBodies, AreCompactInDeclarationOrderWithShortestTemperatures) {
    ChatRequest polish{"m", two_turns(), 0.0f, ThinkingConfig{"disabled"}};
    EXPECT_EQ(write_request_body(polish),
              R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u\n\"q\""}],)"
              R"("temperature":0.0,"thinking":{"type":"disabled"}})");

    ChatRequest translate{"m", {{"user", "x"}}, 0.3f, std::nullopt};
    EXPECT_EQ(write_request_body(translate),
              R"({"model":"m","messages":[{"role":"user","content":"x"}],"temperature":0.3})");

    ChatStreamRequest chat{"c", {}, 0.7f, true};
    EXPECT_EQ(write_request_body(chat), R"({"model":"c","messages":[],"temperature":0.7,"stream":true})");

    JsonChatRequest judge{"j", {{"user", "w"}}, 0.0f, ResponseFormat{"json_object"}};
    EXPECT_EQ(write_request_body(judge),
              R"({"model":"j","messages":[{"role":"user","content":"w"}],"temperature":0.0,)"
              R"("response_format":{"type":"json_object"}})");

    ChatRequest odd{"m", {}, std::numeric_limits<float>::quiet_NaN(), std::nullopt};
    EXPECT_EQ(write_request_body(odd), R"({"model":"m","messages":[],"temperature":null})");
}

TEST(ChatToolsRequestBody, LeavesOutAnEmptyToolListAndAnAbsentChoice) {
    ChatToolsRequest bare;
    bare.model = "m";
    bare.temperature = 0.7f;
    EXPECT_EQ(write_request_body(bare), R"({"model":"m","messages":[],"temperature":0.7,"stream":true})");
}

TEST(ChatToolsRequestBody, WritesEachMessageShapeWithItsOwnMembers) {
    ChatToolsRequest r;
    r.model = "m";
    r.temperature = 0.7f;
    r.messages = {
        ChatMessage::text("system", "sys"),
        ChatMessage::assistant_tool_calls(std::nullopt, {ToolCall{"call_1", "function", {"read_file", R"({"path":"a"})"}}}),
        ChatMessage::assistant_tool_calls(std::string(), {}),
        ChatMessage::tool_result("call_1", "out"),
    };
    auto params = json::parse_value(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
    ASSERT_TRUE(params);
    r.tools = {ToolDefinition{"function", ToolFunction{"read_file", "Reads a file", *params}}};
    r.tool_choice = "auto";
    EXPECT_EQ(write_request_body(r),
              R"({"model":"m","messages":[)"
              R"({"role":"system","content":"sys"},)"
              R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":)"
              R"({"name":"read_file","arguments":"{\"path\":\"a\"}"}}]},)"
              R"({"role":"assistant","content":"","tool_calls":[]},)"
              R"({"role":"tool","tool_call_id":"call_1","content":"out"}],)"
              R"("temperature":0.7,"stream":true,)"
              R"("tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file",)"
              R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}}],)"
              R"("tool_choice":"auto"})");

    auto back = json::from_text<ChatToolsRequest>(write_request_body(r));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, r);
}

// A read reply as text: the contents of its choices, or the reader's error.
std::string shown(const Result<ChatResponse>& r) {
    if (!r) return "error: " + r.error().display();
    std::string s = std::to_string(r->choices.size()) + " choices";
    for (const auto& c : r->choices) s += c.message.content ? " [" + *c.message.content + "]" : " [none]";
    return s;
}

TEST(ChatResponseReader, IsStrictAboutWhatItNeedsAndSkipsTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        // valid
        {R"({"choices":[]})", "0 choices"},
        {R"({"choices":[{"message":{}}]})", "1 choices [none]"},
        {R"({"choices":[{"message":{"content":null}}]})", "1 choices [none]"},
        {R"({"choices":[{"message":{"content":""}}]})", "1 choices []"},
        {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi","extra":[1,{}]},)"
         R"("finish_reason":"stop"},{"message":{"content":"second"}}],"usage":{"total_tokens":3}} )"
         "\n",
         "2 choices [hi] [second]"},
        // invalid
        {R"({})", "error: Serialization error: missing field `choices` at line 1 column 2"},
        {R"({"choices":[{}]})", "error: Serialization error: missing field `message` at line 1 column 14"},
        {R"({"choices":null})", "error: Serialization error: invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"choices":[{"message":null}]})",
         "error: Serialization error: invalid type: null, expected struct ChatMessageResponse at line 1 column 27"},
        {R"({"choices":[{"message":{"content":5}}]})",
         "error: Serialization error: invalid type: integer `5`, expected a string at line 1 column 35"},
        {R"({"choices":[],"choices":[]})", "error: Serialization error: duplicate field `choices` at line 1 column 23"},
        {R"({"choices":[]} x)", "error: Serialization error: trailing characters at line 1 column 16"},
        {"", "error: Serialization error: EOF while parsing a value at line 1 column 0"},
        {"upstream failed", "error: Serialization error: expected value at line 1 column 1"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(shown(read_chat_response(body)), expected) << body;
}

std::string shown(const Result<ChatStreamChunk>& r) {
    if (!r) return "error: " + r.error().display();
    std::string s = std::to_string(r->choices.size()) + " choices";
    for (const auto& c : r->choices) {
        s += " {";
        if (c.delta.content) s += "content=" + *c.delta.content;
        if (c.delta.tool_calls) {
            for (const auto& t : *c.delta.tool_calls) {
                s += " call#" + std::to_string(t.index);
                if (t.id) s += " id=" + *t.id;
                if (t.function && t.function->name) s += " name=" + *t.function->name;
                if (t.function && t.function->arguments) s += " args=" + *t.function->arguments;
            }
        }
        s += "}";
    }
    return s;
}

TEST(ChatStreamChunkReader, FillsMissingPartsAndRefusesWrongOnes) {
    const std::pair<const char*, const char*> cases[] = {
        // valid
        {R"({})", "0 choices"},
        {R"({"choices":[{}]})", "1 choices {}"},
        {R"({"choices":[{"delta":{"content":null,"tool_calls":null}}]})", "1 choices {}"},
        {R"({"choices":[{"delta":{"content":"He"},"index":0}],"id":"x"})", "1 choices {content=He}"},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a"}}]}}]})",
         R"(1 choices { call#0 args={"a})"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","type":"function",)"
         R"("function":{"name":"f","arguments":null}}]}}]})",
         "1 choices { call#2 id=c2 name=f}"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":null,"function":null}]}}]})", "1 choices { call#1}"},
        // invalid
        {R"({"choices":null})", "error: Serialization error: invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"choices":[{"delta":null}]})",
         "error: Serialization error: invalid type: null, expected struct ChatStreamDelta at line 1 column 25"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
         "error: Serialization error: invalid value: integer `-1`, expected u64 at line 1 column 47"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})",
         "error: Serialization error: invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})",
         "error: Serialization error: invalid type: null, expected u64 at line 1 column 49"},
        {R"({"choices":[{"delta":{"content":1}}]})",
         "error: Serialization error: invalid type: integer `1`, expected a string at line 1 column 33"},
        {R"({"choices":[]}{})", "error: Serialization error: trailing characters at line 1 column 15"},
    };
    for (const auto& [data, expected] : cases) EXPECT_EQ(shown(read_chat_stream_chunk(data)), expected) << data;
}

}  // namespace
}  // namespace talvo
