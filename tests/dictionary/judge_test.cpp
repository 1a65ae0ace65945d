// The dictionary judge: the prompt and the request it sends, how the model's
// answer is read and filtered, and each failure's text, against the fake
// chat-completions service on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "base/unicode.hpp"
#include "config/json_codec.hpp"
#include "config/json_writer.hpp"
#include "dictionary/judge.hpp"
#include "support/fake_chat_server.hpp"
#include "support/loopback_server.hpp"

namespace talvo::dictionary {
namespace {

using namespace std::chrono_literals;
using test::FakeChatServer;
using Texts = std::vector<std::string>;
using Words = std::vector<JudgeWord>;

// The fake service is built with this key and the credentials carry it too, so the authorization
// header of a request can be compared with it.
constexpr const char* kKey = "sk-judge";
// The prompt's fixture, written out line by line.
constexpr const char* kPromptSha256 = "d2a39f910c3bb070d87aaf2e5c150935b783d52854bc5ef93ee9a9b290565624";

// Reads in binary mode so that the bytes stay as stored, which the digest and size checks depend
// on. A file that cannot be opened gives an empty string, and the digest comparison then fails.
std::string fixture(const char* name) {
    std::ifstream in(std::string(TALVO_DICTIONARY_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without a description the field stays nullopt, which is how the expected lists express a null,
// missing or blank description.
JudgeWord w(std::string word, std::optional<std::string> desc = std::nullopt) { return {std::move(word), std::move(desc)}; }

// The digest pins the fixture itself, so changing the prompt and the fixture together still fails
// here. The size is in bytes, not characters. With 26 line breaks and none at the end, the prompt
// has 27 lines.
TEST(JudgePrompt, IsTheFixtureByteForByte) {
    const std::string expected = fixture("judge_system_prompt.txt");
    EXPECT_EQ(sha256_hex(expected), kPromptSha256);
    EXPECT_EQ(expected.size(), 1674u);
    EXPECT_EQ(kJudgeSystemPrompt, expected);
    EXPECT_EQ(std::count(kJudgeSystemPrompt.begin(), kJudgeSystemPrompt.end(), '\n'), 26);
    EXPECT_NE(kJudgeSystemPrompt.back(), '\n');
}

// Numbering starts at one in the order given, and the snapshot texts go in unchanged. A blank line
// separates the two sections, and no line break follows the last snapshot.
TEST(JudgeRequest, TheUserMessageNumbersTheSnapshotsFromOne) {
    EXPECT_EQ(number_snapshots({"a", "b c"}), (Texts{"[T1] a", "[T2] b c"}));
    EXPECT_EQ(judge_user_message("open git hub now", {"open GitHub now"}),
              "【注入文本】\nopen git hub now\n\n【用户编辑轨迹】\n[T1] open GitHub now");
    EXPECT_EQ(judge_user_message("x", {"y", "z"}), "【注入文本】\nx\n\n【用户编辑轨迹】\n[T1] y\n[T2] z");
}

TEST(JudgeRequest, TheBodyIsTheSystemPromptTheUserMessageAZeroTemperatureAndAJsonObject) {
    // append_quoted writes the surrounding quotation marks as well as the escapes, so the expected
    // text adds none around the prompt. In the raw strings below, \n is a backslash and an n, as
    // JSON spells a line break.
    std::string prompt;
    json::append_quoted(prompt, kJudgeSystemPrompt);
    const std::string expected =
        R"({"model":"judge-model","messages":[{"role":"system","content":)" + prompt +
        R"(},{"role":"user","content":"【注入文本】\nab\n\n【用户编辑轨迹】\n[T1] ac"}],"temperature":0.0,)"
        R"("response_format":{"type":"json_object"}})";
    // The comparison is on the whole text, so key order, spacing and the spelling 0.0 are all
    // fixed, not just the values.
    EXPECT_EQ(write_request_body(judge_request("judge-model", "ab", {"ac"})), expected);
}

// ---- Reading the answer ----------------------------------------------------------

struct ReplyRow {
    std::string name;
    std::string reply;
    Words words;
};

// These rows cover reading only: the words come back untrimmed by any filter. An object without
// the words key is a success with no words, not an error. The unclosed fence has no end to match,
// so it is read by its braces, like the answer with sentences around it.
TEST(ExtractJsonReply, ReadsTheWholeTextThenAFenceThenTheOuterBraces) {
    const Words github{w("GitHub", "代码托管")};
    const std::vector<ReplyRow> rows = {
        // valid as a whole
        {"plain", R"({"words":[{"word":"GitHub","desc":"代码托管"}]})", github},
        {"trailing white space", "{\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]}\n\t \r\n", github},
        {"no words key", R"({"other":1})", {}},
        {"null desc, other keys", R"({"words":[{"word":"A","desc":null,"x":2}],"y":[]})", {w("A")}},
        // a fence
        {"json fence", "```json\n{\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]}\n```", github},
        {"bare fence", "  ```\n{\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]}\n```  ", github},
        // the braces
        {"sentences around",
         "Here you go: {\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]} — done.", github},
        {"unclosed fence", "```json\n{\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]}", github},
    };
    for (const auto& row : rows) {
        auto read = extract_json_reply(row.reply);
        // Ends the test at the first unreadable row, because the next line dereferences the
        // result.
        ASSERT_TRUE(read) << row.name << ": " << read.error().display();
        EXPECT_EQ(read->words, row.words) << row.name;
    }
}

// Valid JSON can still fail: words of the wrong type and a repeated key are both refused. In "}
// before {" the closing brace comes first, so there is no span between outer braces to try.
TEST(ExtractJsonReply, WhatNoStepReadsIsAnErrorShowingTheFirst200Characters) {
    struct Row {
        std::string reply;
        std::string shown;
    };
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, so the reply is 750 bytes and the
    // expected part 600. A cut at 200 bytes would fall inside the 67th character, so this row
    // tells counting characters from counting bytes.
    for (int i = 0; i < 250; ++i) chinese += "词";
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "词";
    const std::vector<Row> rows = {
        {"", ""},
        {"no json here", "no json here"},
        {"} before {", "} before {"},
        {R"({"words":1})", R"({"words":1})"},
        {R"({"words":[],"words":[]})", R"({"words":[],"words":[]})"},  // a repeated key
        {chinese, first200},
    };
    for (const auto& row : rows) {
        auto read = extract_json_reply(row.reply);
        ASSERT_FALSE(read) << row.reply;
        EXPECT_EQ(read.error().display(), "Polish error: judge could not parse reply: " + row.shown);
    }
}

// ---- Filtering -------------------------------------------------------------------

struct FilterRow {
    std::string name;
    Words words;
    Texts dictionary;
    Words accepted;
};

// Words are taken in the order of the answer, and the first spelling wins: GitHub then github
// keeps GitHub. Matching ignores case but leaves dictionary texts untrimmed, so " x" does not
// block x. In the last row A repeats a and known is in the dictionary, so a, b, c, d and e make
// the five and f is left out.
TEST(FilterJudgeWords, KeepsAtMostFiveNewTrimmedWordsOfAtMost64Units) {
    const std::string units64(64, 'a');
    // The emoji is one code point but two UTF-16 units, so this word has 64 code points and 65
    // units. It is refused only if the limit counts units, while units64 shows that exactly 64 is
    // still allowed.
    const std::string units65 = std::string(63, 'b') + "😀";  // 63 + 2 units
    const std::vector<FilterRow> rows = {
        {"seven new words give the first five",
         {w("a"), w("b"), w("c"), w("d"), w("e"), w("f"), w("g")},
         {},
         {w("a"), w("b"), w("c"), w("d"), w("e")}},
        {"the same word in another case is taken once", {w("GitHub"), w("github")}, {}, {w("GitHub")}},
        {"a dictionary word in another case is dropped", {w("REACT"), w("Vue")}, {"React"}, {w("Vue")}},
        {"dictionary texts are lower-cased fully, not trimmed", {w("İstanbul"), w("x")}, {"i̇stanbul", " x"},
         {w("x")}},
        {"spaces trimmed, a blank description dropped", {w("  GitHub \n", " \t "), w("K8s", "  集群  ")}, {},
         {w("GitHub"), w("K8s", "集群")}},
        {"blank words are skipped", {w(""), w("   "), w("ok")}, {}, {w("ok")}},
        {"a 65-unit word is skipped and does not count",
         {w(units65), w("1"), w("2"), w("3"), w("4"), w(units64)},
         {},
         {w("1"), w("2"), w("3"), w("4"), w(units64)}},
        {"skipped words do not count toward five",
         {w("a"), w("A"), w("b"), w("known"), w("c"), w("d"), w("e"), w("f")},
         {"Known"},
         {w("a"), w("b"), w("c"), w("d"), w("e")}},
    };
    for (const auto& row : rows) EXPECT_EQ(filter_judge_words(row.words, row.dictionary), row.accepted) << row.name;
}

// The ids cannot be known in advance, so only their length, lower case and difference from each
// other are checked. A word without a description keeps none rather than getting an empty one.
TEST(ToAutoDictionaryWords, EachWordGetsItsOwnIdSourceAutoAndFrequencyZero) {
    const auto learned = to_auto_dictionary_words({w("GitHub", "代码托管"), w("K8s")});
    ASSERT_EQ(learned.size(), 2u);
    EXPECT_EQ(learned[0].text, "GitHub");
    EXPECT_EQ(learned[0].source, "auto");
    EXPECT_EQ(learned[0].description, "代码托管");
    EXPECT_EQ(learned[0].frequency, 0u);
    EXPECT_EQ(learned[1].description, std::nullopt);
    EXPECT_EQ(learned[0].id.size(), 36u);
    EXPECT_NE(learned[0].id, learned[1].id);
    EXPECT_EQ(learned[0].id, to_lower_full(learned[0].id));
}

// ---- Against the service -------------------------------------------------------

class Judge : public ::testing::Test {
protected:
    // Built on each call from the running server's address; a test may change its copy without
    // affecting the others.
    AiCredentials credentials() const { return {server.base_url(), "judge-model", kKey, false}; }
    // The injected text is fixed, so tests vary only the samples and the dictionary. The defaults
    // give one sample and an empty dictionary, enough for a request to go out.
    Result<Words> judge(const Texts& samples = {"open GitHub now"}, const Texts& dictionary = {}) {
        return run_dictionary_judge("open git hub now", samples, dictionary, credentials());
    }
    // Queues one answer, so it has to come before the judge() call that uses it. The content is
    // wrapped in a completion envelope, which the judge must open before it can read the words
    // inside.
    void reply_content(const std::optional<std::string>& content) {
        server.push(FakeChatServer::Reply::json(FakeChatServer::completion_body(content)));
    }

    // GoogleTest builds a new fixture object for each test, so the request list starts empty and
    // no queued reply carries over.
    FakeChatServer server{kKey};
};

TEST_F(Judge, SendsTheBodyToChatCompletionsAndReadsAFencedAnswer) {
    reply_content("```json\n{\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]}\n```");
    auto words = judge();
    ASSERT_TRUE(words) << words.error().display();
    EXPECT_EQ(*words, (Words{w("GitHub", "代码托管")}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/chat/completions");
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + kKey);
    // Compares with the same builder the code uses; the literal text of that body is fixed by the
    // JudgeRequest test.
    EXPECT_EQ(requests[0].body, write_request_body(judge_request("judge-model", "open git hub now", {"open GitHub now"})));
}

TEST_F(Judge, TheAnswerIsFilteredAgainstTheDictionary) {
    // github is dropped because the dictionary holds GitHub, which leaves Kafka. Neither entry has
    // a desc key, and that is accepted.
    reply_content(R"({"words":[{"word":"github"},{"word":"Kafka"}]})");
    auto words = judge({"a"}, {"GitHub"});
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (Words{w("Kafka")}));
}

// An empty sample list is a success with no words, decided before any request is made, so no reply
// is queued here.
TEST_F(Judge, NoSamplesSendNothing) {
    auto words = judge({});
    ASSERT_TRUE(words);
    EXPECT_TRUE(words->empty());
    EXPECT_TRUE(server.requests().empty());
}

// An empty choices list and a null content share one text. An empty string counts as content, so
// it reaches the reply parser and fails there, with nothing to show after the colon.
TEST_F(Judge, EachFailureHasItsText) {
    struct Row {
        std::string name;
        FakeChatServer::Reply reply;
        std::string error;  // the display text
    };
    const std::vector<Row> rows = {
        {"401", FakeChatServer::Reply::json("bad key", 401), "Polish error: judge 401 Unauthorized: bad key"},
        {"unknown status", FakeChatServer::Reply::json("?", 599), "Polish error: judge 599 <unknown status code>: ?"},
        {"null content", FakeChatServer::Reply::json(FakeChatServer::completion_body(std::nullopt)),
         "Polish error: judge empty content"},
        {"no choices", FakeChatServer::Reply::json(R"({"choices":[]})"), "Polish error: judge empty content"},
        {"empty content", FakeChatServer::Reply::json(FakeChatServer::completion_body("")),
         "Polish error: judge could not parse reply: "},
    };
    for (const auto& row : rows) {
        // All rows share one server, so each pass queues one reply and uses it up with one call,
        // which keeps replies and rows matched.
        server.push(row.reply);
        auto words = judge();
        ASSERT_FALSE(words) << row.name;
        EXPECT_EQ(words.error().display(), row.error) << row.name;
    }
}

// A missing choices key is an envelope error, unlike an empty choices list, which is reported as
// empty content. Searching with rfind from position 0 tests for a prefix and leaves the rest of
// the parser's message open.
TEST_F(Judge, AnEnvelopeThatIsNoReplyIsAParseError) {
    server.push(FakeChatServer::Reply::json(R"({"id":"x"})"));
    auto words = judge();
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().display().rfind("Polish error: judge parse envelope: missing field `choices`", 0), 0u)
        << words.error().display();
}

TEST_F(Judge, ABodyCutShortIsAReadError) {
    auto reply = FakeChatServer::Reply::json(FakeChatServer::completion_body(R"({"words":[]})"));
    // The full body would be a valid answer with no words, so the failure can only come from the
    // cut.
    reply.cut_after = 10;
    server.push(reply);
    auto words = judge();
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().display().rfind("Polish error: judge read body: ", 0), 0u) << words.error().display();
}

TEST_F(Judge, MissingCredentialsSendNothing) {
    // Each pass blanks one field of an otherwise complete set through a member pointer. The sample
    // is not empty, so the shortcut for missing samples cannot hide the credential check.
    for (auto blank : {&AiCredentials::base_url, &AiCredentials::model, &AiCredentials::api_key}) {
        AiCredentials c = credentials();
        c.*blank = "";
        auto words = run_dictionary_judge("t", {"s"}, {}, c);
        ASSERT_FALSE(words);
        EXPECT_EQ(words.error().display(), "Polish error: judge: missing AI credentials (base_url / model / api_key)");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(JudgeHttp, AServiceThatCannotBeReachedIsAnHttpError) {
    // A server is started and stopped just to obtain a port on which nothing listens any more. The
    // port is kept outside the block because the server object is gone by the time of the call.
    unsigned short port = 0;
    {
        FakeChatServer gone(kKey);
        port = gone.port();
        gone.stop();
    }
    auto words = run_dictionary_judge("t", {"s"}, {}, {"http://127.0.0.1:" + std::to_string(port), "m", kKey, false});
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().display().rfind("Polish error: judge http: ", 0), 0u) << words.error().display();
}

TEST(JudgeHttp, AServiceThatDoesNotAnswerInTimeIsAnHttpError) {
    // The real limits are checked as values, so the test need not wait a minute for them to pass.
    EXPECT_EQ(judge_http_options().connect_timeout, 10s);
    EXPECT_EQ(judge_http_options().total_timeout, 60s);

    FakeChatServer server(kKey);
    auto stalled = FakeChatServer::Reply::json("{}");
    stalled.stall = true;
    stalled.head_first = false;
    server.push(stalled);
    http::Options quick = judge_http_options();
    quick.total_timeout = 300ms;  // the whole limit, shortened
    const auto started = std::chrono::steady_clock::now();
    auto words = run_dictionary_judge("t", {"s"}, {}, {server.base_url(), "m", kKey, false}, quick);
    // Five seconds leaves a slow machine ample room beyond 300 ms, yet is far below the default 60
    // s, so passing shows that the shortened limit was the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    server.stop();
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().display().rfind("Polish error: judge http: ", 0), 0u) << words.error().display();
}

}  // namespace
}  // namespace talvo::dictionary
