// Chats, contacts and sending against the fake tool program; what the tool
// was asked is read back from its call log.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "feishu/chats.hpp"
#include "support/process_group.hpp"
#include "tool_fixture.hpp"

namespace talvo::feishu {
namespace {

using testing::ToolTest;
using talvo::testing::FakeToolAnswer;
using Args = std::vector<std::string>;

// The fake tool answers by argument list, so these double as the expected calls: a changed flag or
// order finds no matching answer.
const Args kChats = {"api", "GET", "/open-apis/im/v1/chats", "--as", "user", "--page-all", "--format", "json"};
const Args kContacts = {"contact", "+search-user", "--has-chatted", "--format", "json"};

// Keeps the order of logging and ignores other levels and targets, so unrelated log lines cannot
// upset the counts below.
std::vector<std::string> warnings(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn && r.target == "talvo_lib::feishu::cli") out.push_back(r.message);
    }
    return out;
}

using namespace std::chrono_literals;

// Puts the fake tool on the search path before each test, so it is found by its bare name; the
// error texts below therefore read "lark-cli(lark-cli)".
class ChatsTest : public ToolTest {
protected:
    ChatsTest() { put_on_path(); }
};

TEST_F(ChatsTest, TheListIsTheChatsThenTheChattedContactsNotListedYet) {
    // An item with a missing or non-string id is dropped, but an empty id is kept. A name that is
    // not a string becomes 未知, and a missing chat type becomes p2p.
    tool_.on(kChats, {{0,
                       R"({"code":0,"data":{"items":[)"
                       R"({"chat_id":"oc_1","name":"Team","chat_type":"group"},)"
                       R"({"name":"no id"},{"chat_id":7},)"
                       R"({"chat_id":"","name":5}]}})",
                       "", 0}});
    // oc_1 is already listed as a chat, so its contact entry is dropped. Of the two oc_9 entries
    // the first one's name wins, the empty and missing ids add nothing, and oc_10 is listed
    // without a name as 未知.
    tool_.on(kContacts, {{0,
                          R"({"data":{"users":[)"
                          R"({"p2p_chat_id":"oc_1","localized_name":"Dup"},)"
                          R"({"p2p_chat_id":"oc_9","localized_name":"Li"},)"
                          R"({"p2p_chat_id":"","localized_name":"Empty"},{"localized_name":"None"},)"
                          R"({"p2p_chat_id":"oc_9","localized_name":"Li again"},)"
                          R"({"p2p_chat_id":"oc_10"}]}})",
                          "", 0}});
    auto list = list_chats(cli());
    ASSERT_TRUE(list.ok()) << list.error().display();
    EXPECT_EQ(*list, (std::vector<LarkChatSummary>{{"oc_1", "Team", "group", 0},
                                                   {"", "未知", "p2p", 0},
                                                   {"oc_9", "Li", "p2p", 0},
                                                   {"oc_10", "未知", "p2p", 0}}));
    // One run for each source, chats first, whatever the answers hold.
    EXPECT_EQ(tool_.tool_runs(), (std::vector<Args>{kChats, kContacts}));
}

TEST_F(ChatsTest, AFailingChatsCallIsOnlyLoggedAndAFailingContactsCallFailsOnlyAnEmptyList) {
    const FakeToolAnswer chats_ok{0, R"({"data":{"items":[{"chat_id":"oc_1","name":"Team","chat_type":"group"}]}})", "", 0};
    const FakeToolAnswer chats_failed{1, "", "no permission\n", 0};
    const FakeToolAnswer chats_not_json{0, "<html>", "", 0};
    const FakeToolAnswer contacts_ok{0, R"({"data":{"users":[{"p2p_chat_id":"oc_9","localized_name":"Li"}]}})", "", 0};
    const FakeToolAnswer contacts_failed{2, "", "offline", 0};
    const FakeToolAnswer contacts_not_json{0, "oops", "", 0};
    // The tool's error output is quoted with its trailing line break, hence the "\n" at the end.
    const std::string chats_warning =
        "feishu: list_chats /im/v1/chats failed (permission?): Feishu error: lark-cli(lark-cli) exit 1: no permission\n";

    // A chats run that exits non-zero is logged, while one that exits 0 with something other than
    // JSON just counts as no chats, without a warning. A contacts failure is logged when chats
    // were found and becomes the result when the list would be empty; then it is not logged as
    // well.
    struct Row {
        const char* name;
        FakeToolAnswer chats, contacts;
        std::optional<std::vector<std::string>> ids;  // none: the list fails
        std::string error_start;
        std::vector<std::string> warnings;
    } rows[] = {
        {"chats fail, contacts serve", chats_failed, contacts_ok, std::vector<std::string>{"oc_9"}, "",
         {chats_warning}},
        {"both fail: the contacts error", chats_failed, contacts_failed, std::nullopt,
         "Feishu error: lark-cli(lark-cli) exit 2: offline", {chats_warning}},
        {"chats not JSON, contacts fail", chats_not_json, contacts_failed, std::nullopt,
         "Feishu error: lark-cli(lark-cli) exit 2: offline", {}},
        {"contacts not JSON behind chats", chats_ok, contacts_not_json, std::vector<std::string>{"oc_1"}, "",
         {"feishu: list_chatted_contacts failed: Feishu error: parse chatted contacts: "}},
        {"contacts not JSON and no chat", chats_not_json, contacts_not_json, std::nullopt,
         "Feishu error: parse chatted contacts: ", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own fake tool in its own directory, so answers registered for one row
        // do not serve the next.
        tool_ = talvo::testing::FakeLarkTool(dir_ / row.name);
        tool_.on(kChats, {row.chats});
        tool_.on(kContacts, {row.contacts});
        // Opened inside the loop, so that only this row's warnings are counted.
        log::ScopedCapture capture;
        auto list = list_chats(cli());
        if (row.ids) {
            ASSERT_TRUE(list.ok()) << list.error().display();
            std::vector<std::string> ids;
            for (const auto& c : *list) ids.push_back(c.chat_id);
            EXPECT_EQ(ids, *row.ids);
        } else {
            ASSERT_FALSE(list.ok());
            EXPECT_TRUE(list.error().display().starts_with(row.error_start)) << list.error().display();
        }
        const auto logged = warnings(capture);
        ASSERT_EQ(logged.size(), row.warnings.size());
        // Only the start is compared, because the JSON parser's own message may follow.
        for (std::size_t i = 0; i < logged.size(); ++i) EXPECT_TRUE(logged[i].starts_with(row.warnings[i])) << logged[i];
    }
}

TEST_F(ChatsTest, TheSearchPassesTheQueryUntrimmedAndOnlyWhenThereIsOne) {
    // The same contact twice: list_chats would merge the two, the search has to return both.
    const std::string users = R"({"data":{"users":[{"p2p_chat_id":"oc_2","localized_name":"A"},)"
                              R"({"p2p_chat_id":"oc_2","localized_name":"A"}]}})";
    tool_.on({"contact", "+search-user", "--has-chatted", "--format", "json"}, {{0, users, "", 0}});
    // The query stays one argument with its outer spaces, and `$(id)` is not run by a shell. The
    // answer has an object where a list belongs, which reads as no contacts and not as an error.
    tool_.on({"contact", "+search-user", "--has-chatted", "--query", " li $(id) ", "--format", "json"},
             {{0, R"({"data":{"users":{}}})", "", 0}});
    tool_.on({"contact", "+search-user", "--has-chatted", "--query", "x", "--format", "json"}, {{0, "nope", "", 0}});

    auto all = search_contacts(cli(), "");
    ASSERT_TRUE(all.ok()) << all.error().display();
    EXPECT_EQ(all->size(), 2u) << "nothing is merged";
    auto none = search_contacts(cli(), " li $(id) ");
    ASSERT_TRUE(none.ok()) << none.error().display();
    EXPECT_TRUE(none->empty());
    auto bad = search_contacts(cli(), "x");
    ASSERT_FALSE(bad.ok());
    // This text says "contacts" where list_chats says "chatted contacts", so the two calls can be
    // told apart in a message.
    EXPECT_TRUE(bad.error().display().starts_with("Feishu error: parse contacts: ")) << bad.error().display();
    EXPECT_EQ(tool_.tool_runs().size(), 3u);
}

TEST_F(ChatsTest, AReplyReachesTheToolByteForByteAndOpenIdsAreSentToTheUser) {
    // Matched by prefix, since the arguments after it change with the receiver and the text.
    tool_.on_prefix({"api", "POST", "/open-apis/im/v1/messages"}, {{0, R"({"code":0})", "", 0}});
    // Holds what a shell or a careless JSON encoder would change: quotes, a backslash, a line
    // break, command substitution, a tab, a control character and multi-byte text.
    const std::string text = "say \"hi\" \\ back\nthen $(id) and `id`; \t\x01 飞书";
    struct Row {
        const char* to;
        const char* type;
    } rows[] = {{"ou_x", "open_id"}, {"ou", "chat_id"}, {"OU_x", "chat_id"}, {"oc_1", "chat_id"}};
    // Only the exact lower-case prefix "ou_" selects open_id. "ou" without the underscore and
    // "OU_x" are sent as chat ids.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.to);
        ASSERT_TRUE(send_message(cli(), row.to, text).ok());
        const Args sent = tool_.tool_runs().back();
        // Six fixed arguments, the params value, --data with its value, and --format json: 6 + 1 +
        // 2 + 2 = 11. The index checks below rely on this count.
        ASSERT_EQ(sent.size(), 11u);
        EXPECT_EQ(Args(sent.begin(), sent.begin() + 6),
                  (Args{"api", "POST", "/open-apis/im/v1/messages", "--as", "user", "--params"}));
        EXPECT_EQ(sent[6], std::string(R"({"receive_id_type":")") + row.type + "\"}");
        EXPECT_EQ(sent[7], "--data");
        EXPECT_EQ(Args(sent.begin() + 9, sent.end()), (Args{"--format", "json"}));
        // The data decodes to the receiver and a text content holding the text unchanged.
        auto data = json::parse_value(sent[8]);
        ASSERT_TRUE(data.ok()) << sent[8];
        // Writing the parsed data again without spaces gives the same length, so the tool was
        // handed no padding between tokens.
        EXPECT_EQ(json::to_compact(*data).size(), sent[8].size());
        EXPECT_EQ((*data)["receive_id"], row.to);
        EXPECT_EQ((*data)["msg_type"], "text");
        // The content is itself JSON text inside a JSON string, so it has to be parsed a second
        // time to reach the message.
        auto content = json::parse_value((*data)["content"].get<std::string>());
        ASSERT_TRUE(content.ok());
        EXPECT_EQ((*content)["text"], text);
    }
    // The exact form, without whitespace between tokens.
    EXPECT_EQ(send_data("oc_1", "hello"), R"({"receive_id":"oc_1","msg_type":"text","content":"{\"text\":\"hello\"}"})");
}

TEST_F(ChatsTest, AFailedSendIsTheRunsError) {
    // The error output is empty here, so the error quotes the standard output "out" instead.
    tool_.on_prefix({"api", "POST"}, {{5, "out", "", 0}});
    auto sent = send_message(cli(), "oc_1", "x");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().display(), "Feishu error: lark-cli(lark-cli) exit 5: out");
}

// The tool sent the message and exited 0, but a helper it started still
// holds its output: the exit decides, well before the send's limit, and
// the helper is ended with the run rather than left running unwatched.
TEST_F(ChatsTest, ASendWhoseToolExitedZeroIsSentThoughAChildOfItHoldsItsOutputWhichIsEnded) {
    FakeToolAnswer sent_with_helper{0, R"({"code":0})", "", 0};
    // The helper holds the output for 20 s, four times the send limit below, so a send that waited
    // for it could not finish in time.
    sent_with_helper.linger_ms = 20'000;
    // The helper's process group is written here, which lets the test look for it after the run.
    sent_with_helper.linger_group_file = app_data().parent_path() / "helper.group";
    tool_.on_prefix({"api", "POST"}, {sent_with_helper});
    // The send limit is cut to 5 s so that waiting for the helper would show up as a failure
    // quickly.
    const LarkCliLimits limits{.probe = 15s, .send = 5s, .read = 5s};
    const auto began = std::chrono::steady_clock::now();
    auto sent = send_message(cli_with(environment(), std::nullopt, limits), "oc_1", "x");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_LT(took, limits.send) << "waited for the helper";
    pid_t group = 0;
    // Fails if the helper never wrote its group, so the check below cannot pass without a helper
    // having run.
    ASSERT_TRUE(std::ifstream(sent_with_helper.linger_group_file) >> group);
    // Ended at once; its collection by whoever adopted it may take a moment.
    EXPECT_TRUE(talvo::test::group_ends(group, 5s)) << "the helper outlived the run";
    ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace talvo::feishu
