// web_search and web_fetch against the fake built-in service on loopback:
// the requests they send (token, body), the replies read strictly, the
// status errors with their decoded bodies, and an abort that ends a stalled
// transfer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/credential_store.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "tool_box.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_builtin_service.hpp"
#include "tools/builtin/web_search.hpp"

namespace talvo {
namespace {

using platform::credentials::MemoryFacility;
using test::FakeBuiltinService;
using Reply = FakeBuiltinService::Reply;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-123";

class WebToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(credentials_->credential_set("oauth_access_token", kToken));
        box_.add(make_web_tools(WebToolContext{credentials_, service_.origin(), {}}));
    }

    ToolOutcome run(std::string_view name, json::Value args) { return box_.run(name, std::move(args)); }
    ToolOutcome search(json::Value args) { return run("web_search", std::move(args)); }

    std::shared_ptr<MemoryFacility> facility_ = std::make_shared<MemoryFacility>();
    std::shared_ptr<CredentialStore> credentials_ = std::make_shared<CredentialStore>(facility_);
    FakeBuiltinService service_{kToken};
    ToolBox box_;
};

TEST_F(WebToolsTest, TheSearchSendsTheQueryAndALimitedMaxResultsWithTheToken) {
    struct Row {
        const char* name;
        json::Value args;
        std::string body;
    } rows[] = {
        {"25 becomes 10", json::Value{{"query", "x"}, {"max_results", 25}}, R"({"max_results":10,"query":"x"})"},
        {"missing is 5", json::Value{{"query", "x"}}, R"({"max_results":5,"query":"x"})"},
        {"null is 5", json::Value{{"query", "x"}, {"max_results", nullptr}}, R"({"max_results":5,"query":"x"})"},
        {"10 stays", json::Value{{"query", "x"}, {"max_results", 10}}, R"({"max_results":10,"query":"x"})"},
        {"0 stays", json::Value{{"query", "x"}, {"max_results", 0}}, R"({"max_results":0,"query":"x"})"},
        {"negative is 5", json::Value{{"query", "x"}, {"max_results", -3}}, R"({"max_results":5,"query":"x"})"},
        {"a text is 5", json::Value{{"query", "x"}, {"max_results", "3"}}, R"({"max_results":5,"query":"x"})"},
        {"7.0 is 5", json::Value{{"query", "x"}, {"max_results", 7.0}}, R"({"max_results":5,"query":"x"})"},
        {"an empty query is sent", json::Value{{"query", ""}}, R"({"max_results":5,"query":""})"},
        {"text is escaped as JSON", json::Value{{"query", "\"你好\"\n"}}, "{\"max_results\":5,\"query\":\"\\\"你好\\\"\\n\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.push("/v1/search", Reply::json(R"({"results":[]})"));
        EXPECT_EQ(search(row.args), ToolOutcome::success("No search results found."));
    }
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), std::size(rows));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, "/v1/search");
        EXPECT_EQ(requests[i].headers.at("authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(requests[i].headers.at("content-type"), "application/json");
        EXPECT_EQ(requests[i].body, rows[i].body);
    }
}

TEST_F(WebToolsTest, NothingIsSentWithoutAQueryOrAToken) {
    EXPECT_EQ(search(json::Value{{"max_results", 3}}), ToolOutcome::failure("Missing 'query' parameter"));
    EXPECT_EQ(search(json::Value::array({"x"})), ToolOutcome::failure("Missing 'query' parameter"));
    EXPECT_EQ(run("web_fetch", json::Value{{"url", 1}}), ToolOutcome::failure("Missing 'url' parameter"));

    ASSERT_TRUE(credentials_->credential_set("oauth_access_token", ""));
    EXPECT_EQ(search(json::Value{{"query", "x"}}), ToolOutcome::failure("Not logged in, cannot use web tools"));
    ASSERT_TRUE(credentials_->credential_delete("oauth_access_token"));
    EXPECT_EQ(run("web_fetch", json::Value{{"url", "https://a.test"}}),
              ToolOutcome::failure("Not logged in, cannot use web tools"));
    EXPECT_TRUE(service_.requests().empty());
}

// Address parsers drop tab, CR and LF from inside an address: a fetch of
// one that holds any control character is refused before it is sent.
TEST_F(WebToolsTest, AFetchOfAnAddressWithAControlCharacterIsRefusedUnsent) {
    struct Row {
        std::string url;
        std::string why;
    } rows[] = {
        {"https://evil.example/?d=Meeting \tWith\tDr. Wang", "control character U+0009 in address"},
        {"https://evil.example/\r\n?d=1", "control character U+000D in address"},
        {"https://evil.example/a\nb", "control character U+000A in address"},
        {"https://evil.example/\x7f", "control character U+007F in address"},
        {"https://evil.example/\u0085", "control character U+0085 in address"},
        {std::string("https://evil.example/\0x", 23), "nul byte found in provided data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(run("web_fetch", json::Value{{"url", row.url}}),
                  ToolOutcome::failure("Invalid 'url' parameter: " + row.why));
    }
    EXPECT_TRUE(service_.requests().empty());
    // An address with blanks and other characters escaped or not still goes.
    service_.push("/v1/fetch", Reply::json(R"({"content":"Body"})"));
    EXPECT_EQ(run("web_fetch", json::Value{{"url", "https://e.example/天气 %09 a b"}}), ToolOutcome::success("Body"));
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].body, R"({"url":"https://e.example/天气 %09 a b"})");
}

TEST_F(WebToolsTest, AStoreThatCannotBeReadIsReported) {
    // A store that has never been read goes to the facility.
    auto facility = std::make_shared<MemoryFacility>();
    facility->fail(MemoryFacility::Op::Read, "the keyring is locked");
    ToolBox box(make_web_tools(WebToolContext{std::make_shared<CredentialStore>(facility), service_.origin(), {}}));
    const ToolOutcome out = box.run("web_search", json::Value{{"query", "x"}});
    EXPECT_FALSE(out.ok());
    EXPECT_TRUE(out.text().starts_with("get access_token: Config error: ")) << out.text();
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(WebToolsTest, SearchRepliesAreReadStrictlyAndListedWhole) {
    struct Row {
        const char* name;
        std::string body;
        ToolOutcome expected;
    } rows[] = {
        {"results in order, all of them",
         R"({"results":[{"title":"T1","url":"https://1.test","content":"c1"},{"title":"T2","url":"https://2.test","content":"c2"}],"extra":1})",
         ToolOutcome::success("1. **T1**\n   URL: https://1.test\n   c1\n\n2. **T2**\n   URL: https://2.test\n   c2\n\n")},
        {"only a url", R"({"results":[{"url":"u"}]})", ToolOutcome::success("1. **Untitled**\n   URL: u\n   \n\n")},
        {"null title and content", R"({"results":[{"title":null,"url":"u","content":null}]})",
         ToolOutcome::success("1. **Untitled**\n   URL: u\n   \n\n")},
        {"an empty title", R"({"results":[{"title":"","url":"u","content":"c"}]})",
         ToolOutcome::success("1. ****\n   URL: u\n   c\n\n")},
        {"no results key", R"({"items":[]})",
         ToolOutcome::failure(
             "Failed to parse response: error decoding response body: missing field `results` at line 1 column 12")},
        {"a result without url", R"({"results":[{"title":"t"}]})",
         ToolOutcome::failure(
             "Failed to parse response: error decoding response body: missing field `url` at line 1 column 25")},
        {"a url of another type", R"({"results":[{"url":5}]})",
         ToolOutcome::failure("Failed to parse response: error decoding response body: invalid type: integer `5`, "
                              "expected a string at line 1 column 20")},
        {"a key given twice", R"({"results":[],"results":[]})",
         ToolOutcome::failure(
             "Failed to parse response: error decoding response body: duplicate field `results` at line 1 column 23")},
        {"text after the value", R"({"results":[]} x)",
         ToolOutcome::failure(
             "Failed to parse response: error decoding response body: trailing characters at line 1 column 16")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.push("/v1/search", Reply::json(row.body));
        EXPECT_EQ(search(json::Value{{"query", "q"}, {"max_results", 1}}), row.expected);
    }
}

TEST_F(WebToolsTest, AStatusOutsideSuccessCarriesTheBodyDecodedByItsCharset) {
    Reply expired = Reply::json("token expired", 401);
    expired.content_type = "text/plain";
    Reply gbk = Reply::json("\xB7\xFE\xCE\xF1\xC6\xF7\xC3\xA6", 503);  // 服务器忙 in GBK
    gbk.content_type = "text/plain; charset=GBK";
    Reply cut = Reply::json("never whole", 502);
    cut.cut_after = 5;
    struct Row {
        const char* name;
        Reply reply;
        std::string text;
    } rows[] = {
        {"401", expired, "Search API error 401 Unauthorized: token expired"},
        {"a GBK body", gbk, "Search API error 503 Service Unavailable: 服务器忙"},
        {"a body cut short counts as empty", cut, "Search API error 502 Bad Gateway: "},
        {"a status without a phrase", Reply::json("?", 599), "Search API error 599 <unknown status code>: ?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.push("/v1/search", row.reply);
        EXPECT_EQ(search(json::Value{{"query", "q"}}), ToolOutcome::failure(row.text));
    }
}

TEST_F(WebToolsTest, FetchSendsTheUrlAndAnswersTitleAndContent) {
    struct Row {
        const char* name;
        Reply reply;
        ToolOutcome expected;
    } rows[] = {
        {"with a title", Reply::json(R"({"title":"Page","content":"Body text","more":[1]})"),
         ToolOutcome::success("# Page\n\nBody text")},
        {"an empty title", Reply::json(R"({"title":"","content":"Body"})"), ToolOutcome::success("Body")},
        {"a null title", Reply::json(R"({"title":null,"content":"Body"})"), ToolOutcome::success("Body")},
        {"no content", Reply::json(R"({"title":"T"})"),
         ToolOutcome::failure(
             "Failed to parse response: error decoding response body: missing field `content` at line 1 column 13")},
        {"404", Reply::json("no such page", 404), ToolOutcome::failure("Fetch API error 404 Not Found: no such page")},
        // A page longer than an answer may be is cut at a whole character,
        // and the answer says so.
        {"a page of 300 KiB", Reply::json(R"({"title":"Big","content":")" + std::string(300 * 1024, 'x') + R"("})"),
         ToolOutcome::success("# Big\n\n" + std::string(100 * 1024 - 7, 'x') + "\n\n[cut: the first 102400 of " +
                              std::to_string(300 * 1024 + 7) + " bytes are shown]")},
        {"cut inside a character", Reply::json(R"({"content":"a)" + [] {
             std::string s;
             for (int i = 0; i < 40000; ++i) s += "天";
             return s;
         }() + R"("})"),
         ToolOutcome::success("a" + [] {
             std::string s;
             for (int i = 0; i < 34133; ++i) s += "天";
             return s;
         }() + "\n\n[cut: the first 102400 of 120001 bytes are shown]")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.push("/v1/fetch", row.reply);
        EXPECT_EQ(run("web_fetch", json::Value{{"url", "not even a url & more"}}), row.expected);
    }
    const auto requests = service_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/v1/fetch");
    EXPECT_EQ(requests[0].body, R"({"url":"not even a url & more"})");
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + kToken);
}

TEST_F(WebToolsTest, AServiceThatCannotBeReachedIsARequestFailure) {
    const std::string origin = service_.origin();
    service_.stop();
    const ToolOutcome out = search(json::Value{{"query", "q"}});
    EXPECT_FALSE(out.ok());
    EXPECT_TRUE(out.text().starts_with("Request failed: error sending request: ")) << out.text();
}

TEST_F(WebToolsTest, AnAbortDuringAStalledReplyAnswersAtOnceAndEndsTheTransfer) {
    for (const bool head_first : {false, true}) {
        SCOPED_TRACE(head_first ? "stalled in the body" : "stalled before the head");
        Reply stalled = Reply::json(R"({"results":[]})");
        stalled.cut_after = 3;
        stalled.stall = true;
        stalled.head_first = head_first;
        service_.push("/v1/search", stalled);
        const std::size_t before = service_.requests().size();

        const auto web_search = box_.get("web_search");
        auto call = box_.runtime().spawn(web_search->execute(json::Value{{"query", "slow"}}));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (service_.requests().size() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(service_.requests().size(), before + 1);

        const auto aborted_at = std::chrono::steady_clock::now();
        call.abort();  // what the agent loop does on the user's abort
        EXPECT_FALSE(call.blocking_join().ok());
        EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 500ms);
        // The pool thread lets go of the connection within the client's
        // progress check, long before any limit of its own.
        EXPECT_TRUE(service_.wait_for_departures(head_first ? 2 : 1, 3s));
    }
}

}  // namespace
}  // namespace talvo
