// The inbox on a fixed clock, over the in-process launcher: which chats
// qualify, the name look-ups (once per sender, one at a time, after every
// check) and the order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "argv.hpp"
#include "config/json_codec.hpp"
#include "feishu/inbox.hpp"
#include "launchers.hpp"
#include "platform/process/fake_launcher.hpp"
#include "runtime/runtime.hpp"

namespace talvo::feishu {
namespace {

using namespace std::chrono_literals;
using platform::process::Environment;
using platform::process::FakeLauncher;
using testing::MarkingLauncher;
using testing::name_argv;
using testing::read_argv;
using testing::with_tool;
using Args = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
const Args kChatsArgv = with_tool({"api", "GET", "/open-apis/im/v1/chats", "--as", "user", "--page-all", "--format", "json"});
const Args kContactsArgv = with_tool({"contact", "+search-user", "--has-chatted", "--format", "json"});

std::string item(const std::string& id, const std::string& sender, std::int64_t ts) {
    return R"({"message_id":")" + id + R"(","sender":{"id":")" + sender + R"(","sender_type":"user"},"create_time":")" +
           std::to_string(ts) + R"(","msg_type":"text","body":{"content":"{\"text\":\")" + id + R"(\"}"}})";
}

class InboxTest : public ::testing::Test {
protected:
    InboxTest() {
        fake_->answer(with_tool({"--version"}), 0, "1\n");
        fake_->answer(kContactsArgv, 0, R"({"data":{"users":[]}})");
    }
    ~InboxTest() override { rt_.shutdown(5s); }

    struct Chat {
        std::string id;
        std::vector<std::string> items;
    };
    void chats(const std::vector<Chat>& list) {
        std::string joined;
        for (const auto& c : list) {
            joined += (joined.empty() ? "" : ",") + (R"({"chat_id":")" + c.id + R"(","name":"name )" + c.id +
                                                     R"(","chat_type":"group"})");
            std::string its;
            for (const auto& i : c.items) its += (its.empty() ? "" : ",") + i;
            fake_->answer(read_argv(c.id, kInboxPageSize), 0, R"({"data":{"items":[)" + its + "]}}");
        }
        fake_->answer(kChatsArgv, 0, R"({"data":{"items":[)" + joined + "]}}");
    }
    void name(const std::string& id, int exit, const std::string& shown) {
        fake_->answer(name_argv(id), exit, exit ? "" : R"({"data":{"user":{"name":")" + shown + R"("}}})");
    }

    CommandAnswer inbox(const std::string& me, MillisClock clock = [] { return kNow; }) {
        LarkCli cli(marks_, std::make_shared<const Environment>(), std::nullopt);
        return rt_.block_on(fetch_inbox(cli, me, names_, std::move(clock)));
    }
    std::vector<LarkChatMessages> listed(const std::string& me) {
        auto a = inbox(me);
        EXPECT_TRUE(a.ok) << a.text;
        auto list = json::from_text<std::vector<LarkChatMessages>>(a.text);
        EXPECT_TRUE(list.ok()) << a.text;
        return list.ok() ? *list : std::vector<LarkChatMessages>{};
    }
    int runs_of(const Args& argv) const {
        int n = 0;
        for (const auto& a : fake_->argvs()) n += a == argv;
        return n;
    }

    runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2, .max_blocking_threads = 32}};
    std::shared_ptr<FakeLauncher> fake_ = std::make_shared<FakeLauncher>();
    std::shared_ptr<MarkingLauncher> marks_ = std::make_shared<MarkingLauncher>(fake_);
    SharedIdMap names_ = std::make_shared<runtime::AsyncMutex<IdMap>>();
};

TEST_F(InboxTest, ChatsAwaitingAnAnswerAreListedNewestFirstWithTheirSendersNamed) {
    names_->blocking_lock()->emplace("ou_c", "Cached");
    chats({
        {"oc_edge", {item("e2", "ou_a", kNow - 2 * kDay), item("e1", "ou_me", kNow - 3 * kDay)}},  // exactly 48 h: in
        {"oc_old", {item("o1", "ou_a", kNow - 2 * kDay - 1)}},                                   // a millisecond older: out
        {"oc_own", {item("w2", "ou_me", kNow - 5), item("w1", "ou_b", kNow - 6)}},               // own newest: out
        {"oc_empty", {}},                                                                        // no message: out
        {"oc_late", {item("l1", "ou_c", kNow - 20)}},                                            // ties with oc_tie
        {"oc_shared", {item("s2", "ou_a", kNow - 10), item("s1", "ou_b", kNow - 11)}},
        {"oc_tie", {item("t1", "ou_a", kNow - 20)}},
        {"oc_anon", {item("n1", "", kNow)}},  // no sender id: not the user's, not looked up
        {"oc_fail", {}},
    });
    fake_->answer(read_argv("oc_fail", kInboxPageSize), 1, "", "rate limited");
    // oc_late's check finishes after oc_tie's, so it comes after it on a tie.
    marks_->slow(read_argv("oc_late", kInboxPageSize), 150ms);
    name("ou_a", 0, "Alice");
    name("ou_b", 1, "");
    name("ou_me", 0, "Me");

    const auto list = listed("ou_me");
    std::vector<std::string> order;
    for (const auto& c : list) order.push_back(c.chat_id);
    EXPECT_EQ(order, (std::vector<std::string>{"oc_anon", "oc_shared", "oc_tie", "oc_late", "oc_edge"}));

    const auto& edge = list.back();
    EXPECT_EQ(edge.chat_name, "name oc_edge");
    EXPECT_EQ(edge.chat_type, "group");
    EXPECT_EQ(edge.draft, "");
    ASSERT_EQ(edge.messages.size(), 2u) << "every message read, the user's own among them";
    EXPECT_EQ(edge.messages[0].sender_name, "Alice");
    EXPECT_EQ(edge.messages[1].sender_name, "Me");
    EXPECT_EQ(list[1].messages[1].sender_name, "用户_b") << "a failed look-up keeps the name read";
    EXPECT_EQ(list[3].messages[0].sender_name, "Cached");
    EXPECT_EQ(list[0].messages[0].sender_name, "用户");

    EXPECT_EQ(runs_of(name_argv("ou_a")), 1) << "a sender of two chats is looked up once";
    EXPECT_EQ(runs_of(name_argv("ou_b")), 1);
    EXPECT_EQ(runs_of(name_argv("ou_c")), 0);
    EXPECT_EQ(runs_of(name_argv("")), 0);
    EXPECT_EQ(runs_of(name_argv("ou_me")), 1);
    EXPECT_EQ(*names_->blocking_lock(), (IdMap{{"ou_a", "Alice"}, {"ou_me", "Me"}, {"ou_c", "Cached"}}));

    // Look-ups start once every check has ended, one at a time.
    MarkingLauncher::Clock::time_point last_read_end{}, previous_lookup_end{};
    std::vector<MarkingLauncher::Run> lookups;
    for (const auto& r : marks_->runs()) {
        if (MarkingLauncher::is_read(r.argv)) last_read_end = std::max(last_read_end, r.end);
        if (r.argv.size() > 3 && r.argv[3].starts_with("/open-apis/contact/v3/users/")) lookups.push_back(r);
    }
    std::sort(lookups.begin(), lookups.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    ASSERT_EQ(lookups.size(), 3u);
    for (const auto& l : lookups) {
        EXPECT_GE(l.start, last_read_end);
        EXPECT_GE(l.start, previous_lookup_end);
        previous_lookup_end = l.end;
    }

    // The next call looks up only the sender whose look-up failed.
    fake_->clear_calls();
    (void)listed("ou_me");
    EXPECT_EQ(runs_of(name_argv("ou_b")), 1);
    EXPECT_EQ(runs_of(name_argv("ou_a")), 0);
}

TEST_F(InboxTest, TheCutoffIsTakenOnceAfterTheChatListArrived) {
    chats({{"oc_1", {item("a", "ou_a", kNow)}}});
    name("ou_a", 0, "Alice");
    int reads = 0;
    std::size_t runs_when_read = 0;
    (void)inbox("ou_me", [&] {
        ++reads;
        runs_when_read = fake_->argvs().size();
        return kNow;
    });
    EXPECT_EQ(reads, 1);
    // The version probe, the chats and the contacts (each found first) have run; no chat was read yet.
    EXPECT_EQ(runs_when_read, 4u);
}

TEST_F(InboxTest, AnEmptyChatListIsAnEmptyInboxAndAFailedOneIsTheError) {
    chats({});
    auto empty = inbox("ou_me");
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "[]");

    // No tool anywhere: nothing answers its version probe.
    LarkCli missing(std::make_shared<FakeLauncher>(), std::make_shared<const Environment>(), std::nullopt);
    auto failed = rt_.block_on(fetch_inbox(missing, "ou_me", names_, [] { return kNow; }));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Feishu error: lark-cli not found");

    // A chat list whose blocking run fails answers the runtime's text.
    LarkCli broken(std::make_shared<testing::ThrowingLauncher>(), std::make_shared<const Environment>(), std::nullopt);
    auto panicked = rt_.block_on(fetch_inbox(broken, "ou_me", names_, [] { return kNow; }));
    EXPECT_FALSE(panicked.ok);
    EXPECT_EQ(panicked.text, "task panicked with message \"launcher broke\"");
}

TEST_F(InboxTest, AtMostEightChecksReadAtOnce) {
    std::vector<Chat> list;
    for (int i = 0; i < 24; ++i) {
        list.push_back({"oc_" + std::to_string(i), {item("m" + std::to_string(i), "ou_a", kNow - i)}});
        marks_->slow(read_argv(list.back().id, kInboxPageSize), 150ms);
    }
    chats(list);
    name("ou_a", 0, "Alice");
    EXPECT_EQ(listed("ou_me").size(), 24u);
    EXPECT_LE(marks_->most_reads_at_once(), 8);
    EXPECT_GE(marks_->most_reads_at_once(), 4) << "the checks did not run side by side";
}

}  // namespace
}  // namespace talvo::feishu
