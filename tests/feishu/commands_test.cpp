// The chat view's message read (seen mark, name cache, one look-up per
// unknown sender, no lock held while the tool runs) and opening the Feishu
// window on the recording shell.

#include <gtest/gtest.h>

#include <atomic>

#include "config/json_codec.hpp"
#include "feishu/commands.hpp"
#include "feishu/messages.hpp"
#include "feishu/records.hpp"
#include "argv.hpp"
#include "platform/process/fake_launcher.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"

namespace talvo::feishu {
namespace {

using platform::process::Environment;
using platform::process::FakeLauncher;
using platform::process::ProcessOutput;
using Args = std::vector<std::string>;
using testing::name_argv;
using testing::read_argv;

// Passes runs to the fake, noting any run that starts while either map is locked.
class LockCheckingLauncher final : public platform::process::Launcher {
public:
    LockCheckingLauncher(std::shared_ptr<FakeLauncher> fake, SharedIdMap a, SharedIdMap b)
        : fake_(std::move(fake)), a_(std::move(a)), b_(std::move(b)) {}
    Result<ProcessOutput> run(const std::vector<std::string>& argv, const Environment& env) override {
        return run_with(argv, env, {});
    }
    Result<ProcessOutput> run_with(const std::vector<std::string>& argv, const Environment& env,
                                   const platform::process::RunOptions& options) override {
        {
            auto ga = a_->try_lock();
            auto gb = b_->try_lock();
            if (!ga || !gb) locked_runs++;
        }
        return fake_->run_with(argv, env, options);
    }
    std::atomic<int> locked_runs{0};

private:
    std::shared_ptr<FakeLauncher> fake_;
    SharedIdMap a_, b_;
};

std::string message_item(const std::string& id, const std::string& sender, const std::string& type = "user") {
    return R"({"message_id":")" + id + R"(","sender":{"id":")" + sender + R"(","sender_type":")" + type +
           R"("},"create_time":"1","msg_type":"text","body":{"content":"{\"text\":\"t\"}"}})";
}

class FetchTest : public ::testing::Test {
protected:
    FetchTest() { fake_->answer({"lark-cli", "--version"}, 0, "1\n"); }
    ~FetchTest() override { rt_.shutdown(std::chrono::seconds(5)); }

    void reply(const std::string& chat_id, const std::vector<std::string>& items, std::uint32_t limit = 20) {
        std::string list;
        for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
        fake_->answer(read_argv(chat_id, limit), 0, R"({"data":{"items":[)" + list + "]}}");
    }
    void name(const std::string& id, int exit, const std::string& out) { fake_->answer(name_argv(id), exit, out); }

    CommandAnswer fetch(const std::string& chat_id, std::optional<std::string> chat_name = std::nullopt,
                        std::uint32_t limit = 20) {
        LarkCli cli(launcher_, std::make_shared<const Environment>(), std::nullopt);
        return rt_.block_on(fetch_messages(cli, chat_id, limit, std::move(chat_name), last_seen_, names_));
    }
    std::vector<LarkMessage> fetched(const std::string& chat_id, std::optional<std::string> chat_name = std::nullopt) {
        auto a = fetch(chat_id, std::move(chat_name));
        EXPECT_TRUE(a.ok) << a.text;
        auto list = json::from_text<std::vector<LarkMessage>>(a.text);
        EXPECT_TRUE(list.ok());
        return list.ok() ? *list : std::vector<LarkMessage>{};
    }
    int lookups(const std::string& id) const {
        int n = 0;
        for (const auto& a : fake_->argvs()) n += a == name_argv(id);
        return n;
    }
    IdMap seen() { return *last_seen_->blocking_lock(); }
    IdMap names() { return *names_->blocking_lock(); }

    runtime::Runtime rt_{runtime::Runtime::Options{2, 8, 1.0}};
    std::shared_ptr<FakeLauncher> fake_ = std::make_shared<FakeLauncher>();
    SharedIdMap last_seen_ = std::make_shared<runtime::AsyncMutex<IdMap>>();
    SharedIdMap names_ = std::make_shared<runtime::AsyncMutex<IdMap>>();
    std::shared_ptr<LockCheckingLauncher> launcher_ = std::make_shared<LockCheckingLauncher>(fake_, last_seen_, names_);
};

TEST_F(FetchTest, TheNewestMessageIsSeenAndEachUnknownSenderIsLookedUpOnce) {
    reply("oc_1", {message_item("m3", "ou_a"), message_item("m2", "ou_b"), message_item("m1", "ou_a"),
                   message_item("m0", "cli_bot", "app"), R"({"message_id":"m-1"})"});
    name("ou_a", 0, R"({"data":{"user":{"name":"Alice"}}})");
    name("ou_b", 1, "");
    name("cli_bot", 0, R"({"data":{"user":{"name":"Helper"}}})");

    const auto first = fetched("oc_1", "ignored for a group");
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0].sender_name, "Alice");
    EXPECT_EQ(first[1].sender_name, "用户_b") << "a failed look-up keeps the fallback name";
    EXPECT_EQ(first[2].sender_name, "Alice");
    EXPECT_EQ(first[3].sender_name, "Helper") << "a bot that is found shows its name";
    EXPECT_EQ(first[4].sender_name, "用户") << "no sender id, no look-up";
    EXPECT_EQ(seen(), (IdMap{{"oc_1", "m3"}}));
    EXPECT_EQ(names(), (IdMap{{"ou_a", "Alice"}, {"cli_bot", "Helper"}}));
    EXPECT_EQ(lookups("ou_a"), 1);
    EXPECT_EQ(lookups("ou_b"), 1);
    EXPECT_EQ(lookups(""), 0);

    // The next call reads, and looks up only the sender that failed.
    fake_->clear_calls();
    const auto second = fetched("oc_1");
    EXPECT_EQ(second[0].sender_name, "Alice");
    EXPECT_EQ(lookups("ou_a"), 0);
    EXPECT_EQ(lookups("cli_bot"), 0);
    EXPECT_EQ(lookups("ou_b"), 1);
    EXPECT_EQ(launcher_->locked_runs, 0) << "the tool ran while a lock was held";
}

TEST_F(FetchTest, AOneToOneChatSeedsTheOtherPartysNameFromTheChatName) {
    reply("ou_abc", {message_item("m2", "ou_abc"), message_item("m1", "ou_me")});
    name("ou_me", 0, R"({"data":{"user":{}}})");
    const auto list = fetched("ou_abc", "Li");
    EXPECT_EQ(list[0].sender_name, "Li");
    EXPECT_EQ(list[1].sender_name, "未知") << "an answer without a name is cached as 未知";
    EXPECT_EQ(lookups("ou_abc"), 0);
    EXPECT_EQ(names(), (IdMap{{"ou_abc", "Li"}, {"ou_me", "未知"}}));

    // A group's name is not a person's; an empty name still seeds.
    reply("oc_abc", {});
    (void)fetched("oc_abc", "Group");
    reply("ou_empty", {});
    (void)fetched("ou_empty", "");
    EXPECT_EQ(names().count("oc_abc"), 0u);
    EXPECT_EQ(names().at("ou_empty"), "");
}

TEST_F(FetchTest, AnEmptyChatLeavesTheSeenMarksAndAFailedReadRecordsNothing) {
    last_seen_->blocking_lock()->emplace("oc_1", "old");
    reply("oc_1", {});
    auto empty = fetch("oc_1");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "[]");
    EXPECT_EQ(seen(), (IdMap{{"oc_1", "old"}}));

    fake_->answer(read_argv("oc_2", 20), 1, "", "rate limited");
    auto failed = fetch("oc_2", "x");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Feishu error: lark-cli(lark-cli) exit 1: rate limited");
    fake_->answer(read_argv("oc_3", 20), 0, "not json");
    auto unparsed = fetch("oc_3");
    EXPECT_FALSE(unparsed.ok);
    EXPECT_TRUE(unparsed.text.starts_with("Feishu error: parse messages: ")) << unparsed.text;
    EXPECT_EQ(seen(), (IdMap{{"oc_1", "old"}}));
    EXPECT_TRUE(names().empty());
}

TEST_F(FetchTest, TheLimitIsThePageSizeUnchanged) {
    reply("oc_1", {message_item("m1", "")}, 0);
    auto a = fetch("oc_1", std::nullopt, 0);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(fake_->argvs().back(), read_argv("oc_1", 0));
}

// ---- The window ------------------------------------------------------------

TEST(FeishuWindow, TheDefinitionIsTheCompiledRunTimeWindow) {
    auto d = feishu_window_definition();
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(d->label, "feishu");
    EXPECT_EQ(d->title, "talvo - 飞书");
    EXPECT_EQ(d->url, "/");
    EXPECT_EQ(d->inner_size, (platform::shell::LogicalSize{1000, 700}));
    EXPECT_EQ(d->min_inner_size, (platform::shell::LogicalSize{860, 560}));
    EXPECT_TRUE(d->center);
    EXPECT_TRUE(d->resizable);
    EXPECT_FALSE(d->decorations);
    EXPECT_TRUE(d->transparent);
    EXPECT_TRUE(d->visible);
    EXPECT_FALSE(d->skip_taskbar);
}

TEST(FeishuWindow, ShowThenFocusAnExistingWindowElseCreateThenFocusAndStopAtTheFirstFailure) {
    using platform::shell::FakeShell;
    using platform::shell::FakeWindowState;
    struct Row {
        const char* name;
        bool exists;
        const char* failing;  // the call that fails, if any
        std::vector<std::string> calls;
        bool ok;
        bool visible, focused;
    } rows[] = {
        {"created and focused", false, nullptr, {"create_window feishu", "window feishu set_focus"}, true, true, true},
        {"creation fails", false, "create_window", {"create_window feishu"}, false, false, false},
        {"the new window's focus fails", false, "window feishu set_focus",
         {"create_window feishu", "window feishu set_focus"}, false, true, false},
        {"a hidden window is shown and focused", true, nullptr, {"window feishu show", "window feishu set_focus"}, true,
         true, true},
        {"showing fails: no focus", true, "window feishu show", {"window feishu show"}, false, false, false},
        {"focusing fails", true, "window feishu set_focus", {"window feishu show", "window feishu set_focus"}, false,
         true, false},
    };
    auto definition = feishu_window_definition();
    ASSERT_TRUE(definition.ok());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeShell shell;
        if (row.exists) shell.add_window("feishu", FakeWindowState{});
        if (row.failing) shell.fail(row.failing, "window trouble");
        auto opened = open_feishu_window(shell, *definition);
        EXPECT_EQ(opened.ok(), row.ok);
        if (!opened.ok()) {
            EXPECT_EQ(opened.error().detail(), "window trouble");
        }
        EXPECT_EQ(shell.calls(), row.calls);
        if (shell.window("feishu")) {
            EXPECT_EQ(shell.window_state("feishu").visible, row.visible);
            EXPECT_EQ(shell.window_state("feishu").focused, row.focused);
        } else {
            EXPECT_FALSE(row.visible);
        }
        if (!row.exists && shell.window("feishu")) {
            auto created = shell.created_definition("feishu");
            ASSERT_TRUE(created);
            EXPECT_EQ(created->title, "talvo - 飞书");
            EXPECT_TRUE(created->center);
            EXPECT_FALSE(created->decorations);
            EXPECT_TRUE(created->transparent);
        }
    }
}

TEST(FeishuWindow, TwoCallsLeaveOneWindowShownAndFocused) {
    platform::shell::FakeShell shell;
    auto definition = feishu_window_definition();
    ASSERT_TRUE(definition.ok());
    ASSERT_TRUE(open_feishu_window(shell, *definition).ok());
    ASSERT_TRUE(shell.window("feishu")->hide().ok());  // the page's close button
    ASSERT_TRUE(open_feishu_window(shell, *definition).ok());
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"create_window feishu", "window feishu set_focus",
                                                       "window feishu hide", "window feishu show",
                                                       "window feishu set_focus"}));
    EXPECT_TRUE(shell.window_state("feishu").visible);
    EXPECT_TRUE(shell.window_state("feishu").focused);
}

}  // namespace
}  // namespace talvo::feishu
