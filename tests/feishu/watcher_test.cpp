// The new-message watcher on a runtime scaled so that a minute takes a few
// hundred milliseconds, with the real launcher and the fake tool program on
// PATH, stepping its answers from one cycle to the next.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "argv.hpp"
#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "feishu/commands.hpp"
#include "feishu/messages.hpp"
#include "feishu/watcher.hpp"
#include "launchers.hpp"
#include "runtime/runtime.hpp"
#include "tool_fixture.hpp"

namespace talvo::feishu {
namespace {

using namespace std::chrono_literals;
using talvo::testing::FakeToolAnswer;
using testing::MarkingLauncher;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const Args kChats = {"api", "GET", "/open-apis/im/v1/chats", "--as", "user", "--page-all", "--format", "json"};
const Args kContacts = {"contact", "+search-user", "--has-chatted", "--format", "json"};
constexpr const char* kNotFound = "Feishu error: lark-cli not found";

std::string item(const std::string& id, const std::string& sender, const std::string& text = "t") {
    return R"({"message_id":")" + id + R"(","sender":{"id":")" + sender +
           R"(","sender_type":"user"},"create_time":"1700000000000","msg_type":"text","body":{"content":"{\"text\":\")" +
           text + R"(\"}"}})";
}
FakeToolAnswer items(const std::vector<std::string>& list, int delay_ms = 0) {
    std::string joined;
    for (const auto& i : list) joined += (joined.empty() ? "" : ",") + i;
    return {0, R"({"data":{"items":[)" + joined + "]}}", "", delay_ms};
}
FakeToolAnswer chat_list(const std::vector<std::string>& ids) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + (R"({"chat_id":")" + id + R"(","name":"n","chat_type":"group"})");
    return {0, R"({"data":{"items":[)" + joined + "]}}", "", 0};
}

// Records the events the watcher sends; waits for them on real time.
class Events {
public:
    // `recoveries`: whether "feishu:watcher-recovered" is kept too (every
    // watcher's first good cycle sends one).
    explicit Events(bool recoveries = false) : recoveries_(recoveries) {}

    EventSink sink() {
        return [this](std::string_view event, std::string_view payload) -> Result<void> {
            if (!recoveries_ && event == kWatcherRecoveredEvent) return {};
            std::lock_guard lock(m_);
            list_.push_back({std::string(event), std::string(payload)});
            cv_.notify_all();
            return {};
        };
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return list_.size() >= count; });
    }
    std::vector<std::pair<std::string, std::string>> all() const {
        std::lock_guard lock(m_);
        return list_;
    }
    std::size_t size() const { return all().size(); }

private:
    bool recoveries_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> list_;
};

std::string message_json(const std::string& chat, const std::string& id, const std::string& sender,
                         const std::string& text = "t") {
    auto list = collect_lark_messages(*json::parse_value("[" + item(id, sender, text) + "]"), chat);
    return json::to_text(list.at(0));
}

// How often the watcher announced its start.
int starts(const log::ScopedCapture& capture) {
    int n = 0;
    for (const auto& r : capture.records()) {
        n += r.level == log::Level::Info && r.target == "talvo_lib::feishu::watcher" &&
             r.message == "feishu: starting lark-event watcher";
    }
    return n;
}

class WatcherTest : public testing::ToolTest {
protected:
    // One period of the watcher in real time.
    static constexpr auto kPeriod = 500ms;

    explicit WatcherTest(std::chrono::milliseconds period = kPeriod) : period_(period) {
        tool_.on(kContacts, {{0, R"({"data":{"users":[]}})", "", 0}});
    }
    ~WatcherTest() override {
        stop();
        rt_.shutdown(5s);
        if (!HasFailure()) return;
        // What a failed case saw: the events and the tool's runs in the order they ended.
        for (const auto& [event, payload] : events_.all()) std::cerr << "event " << event << " " << payload << "\n";
        for (const auto& run : marks_->runs()) {
            std::string args;
            for (std::size_t i = 1; i < run.argv.size() && i < 4; ++i) args += " " + run.argv[i];
            std::cerr << "run" << args << " from "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(run.start - started_).count() << " ms for "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(run.end - run.start).count() << " ms\n";
        }
    }

    void chats(const std::vector<std::string>& ids) { tool_.on(kChats, {chat_list(ids)}); }
    void reads(const std::string& chat, std::vector<FakeToolAnswer> answers) {
        tool_.on(list_messages_args(chat, kWatchPageSize), std::move(answers));
    }

    LarkCli marked_cli(LarkCliLimits limits = {}) {
        return LarkCli(marks_, std::make_shared<const platform::process::Environment>(environment()), std::nullopt,
                       limits);
    }
    void start(LarkCliLimits limits = {}, EventSink sink = {}) {
        started_ = Clock::now();
        rt_.block_on(start_watcher(slot_, rt_.executor(), marked_cli(limits), sink ? sink : events_.sink(), last_seen_));
    }
    void stop() { rt_.block_on(stop_watcher(slot_)); }

    std::vector<MarkingLauncher::Run> runs_where(bool (*pred)(const Args&)) const {
        std::vector<MarkingLauncher::Run> out;
        for (auto& r : marks_->runs()) {
            if (pred(r.argv)) out.push_back(r);
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        return out;
    }
    std::size_t chat_lists() const { return runs_where(MarkingLauncher::is_chat_list).size(); }
    // Waits until `n` chat lists have run (the n-th cycle has begun).
    bool wait_for_cycles(std::size_t n, std::chrono::milliseconds limit = 20s) const {
        const auto deadline = Clock::now() + limit;
        while (chat_lists() < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    IdMap seen() { return *last_seen_->blocking_lock(); }

    std::chrono::milliseconds period_;
    runtime::Runtime rt_{runtime::Runtime::Options{
        .worker_threads = 2, .max_blocking_threads = 32,
        .time_scale = std::chrono::duration<double>(period_) / std::chrono::duration<double>(kWatchPeriod)}};
    std::shared_ptr<MarkingLauncher> marks_ = std::make_shared<MarkingLauncher>(platform::process::make_linux_launcher());
    WatcherSlot slot_ = std::make_shared<runtime::AsyncMutex<runtime::PeriodicTask>>();
    SharedIdMap last_seen_ = std::make_shared<runtime::AsyncMutex<IdMap>>();
    Events events_;
    Clock::time_point started_;
};

TEST_F(WatcherTest, NothingBeforeTheFirstTickThenOneEventPerNewMessageAndNoneForWhatWasSeen) {
    put_on_path();
    chats({"oc_1", "oc_2", "oc_3"});
    // oc_1: the same message twice, then five new ones of which the newest
    // is read; oc_2: the user's own message; oc_3: empty.
    reads("oc_1", {items({item("m1", "ou_a")}), items({item("m1", "ou_a")}), items({item("m5", "ou_a", "new")})});
    reads("oc_2", {items({item("m2", "ou_me")})});
    reads("oc_3", {items({})});
    log::ScopedCapture capture;
    start();
    ASSERT_TRUE(events_.wait_for(2));
    // Nothing ran (not even a search for the tool) before the first tick.
    for (const auto& run : marks_->runs()) EXPECT_GE(run.start - started_, kPeriod);
    EXPECT_EQ(starts(capture), 1);
    auto first = events_.all();
    std::set<std::string> payloads;
    for (const auto& [event, payload] : first) {
        EXPECT_EQ(event, "feishu:new-message");
        payloads.insert(payload);
    }
    EXPECT_EQ(payloads, (std::set<std::string>{message_json("oc_1", "m1", "ou_a"), message_json("oc_2", "m2", "ou_me")}));

    // Cycle 2 reports nothing; cycle 3 reports the newest of oc_1.
    ASSERT_TRUE(events_.wait_for(3));
    EXPECT_GE(chat_lists(), 3u);
    EXPECT_EQ(events_.all().at(2), (std::pair<std::string, std::string>{"feishu:new-message",
                                                                        message_json("oc_1", "m5", "ou_a", "new")}));
    EXPECT_EQ(seen(), (IdMap{{"oc_1", "m5"}, {"oc_2", "m2"}}));

    // A watcher started again remembers what was reported.
    stop();
    const std::size_t before = chat_lists();
    start();
    ASSERT_TRUE(wait_for_cycles(before + 2));
    EXPECT_EQ(events_.size(), 3u);
}

TEST_F(WatcherTest, AChatReadThroughTheChatViewFirstStaysSilent) {
    put_on_path();
    chats({"oc_1", "oc_2"});
    reads("oc_1", {items({item("m1", "ou_a")})});
    reads("oc_2", {items({item("m2", "ou_b")})});
    tool_.on(list_messages_args("oc_2", 20), {items({item("m2", "ou_b"), item("m0", "ou_b")})});
    tool_.on_prefix({"api", "GET", "/open-apis/contact/v3/users"}, {{0, R"({"data":{"user":{"name":"B"}}})", "", 0}});
    auto names = std::make_shared<runtime::AsyncMutex<IdMap>>();
    auto fetched = rt_.block_on(fetch_messages(marked_cli(), "oc_2", 20, std::nullopt, last_seen_, names));
    ASSERT_TRUE(fetched.ok) << fetched.text;

    start();
    ASSERT_TRUE(events_.wait_for(1));
    ASSERT_TRUE(wait_for_cycles(2));
    EXPECT_EQ(events_.all(), (std::vector<std::pair<std::string, std::string>>{
                                 {"feishu:new-message", message_json("oc_1", "m1", "ou_a")}}));
}

TEST_F(WatcherTest, NeverMoreThanEightReadsRunAtOnce) {
    put_on_path();
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back("oc_" + std::to_string(i));
        reads(ids.back(), {items({item("m" + std::to_string(i), "ou_a")}, 400)});
    }
    chats(ids);
    start();
    ASSERT_TRUE(events_.wait_for(20));
    stop();
    EXPECT_LE(marks_->most_reads_at_once(), 8);
    EXPECT_GE(marks_->most_reads_at_once(), 4) << "the reads did not run side by side";
    EXPECT_EQ(seen().size(), 20u);
}

TEST_F(WatcherTest, AMissingToolGivesOneWarningAndOneErrorEventPerCycleUntilItIsThereAndThenItsRecovery) {
    chats({"oc_1"});
    reads("oc_1", {items({item("m1", "ou_a")})});
    log::ScopedCapture capture;
    Events told(true);
    start({}, told.sink());
    ASSERT_TRUE(told.wait_for(2));
    put_on_path();
    const auto errors_before = told.size();
    ASSERT_TRUE(told.wait_for(errors_before + 1));
    // Wait for the event of the recovered cycle.
    const auto deadline = Clock::now() + 20s;
    while (told.all().back().first != "feishu:new-message" && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    stop();

    // The recovered cycle first says that the failure no longer holds.
    auto all = told.all();
    ASSERT_GE(all.size(), 4u);
    ASSERT_EQ(all.back().first, "feishu:new-message");
    EXPECT_EQ(all[all.size() - 2], (std::pair<std::string, std::string>{"feishu:watcher-recovered", "null"}));
    std::size_t errors = 0;
    for (std::size_t i = 0; i + 2 < all.size(); ++i) {
        EXPECT_EQ(all[i], (std::pair<std::string, std::string>{"feishu:watcher-error", std::string("\"") + kNotFound + "\""}));
        errors += all[i].first == "feishu:watcher-error";
    }
    std::size_t warnings = 0;
    for (const auto& r : capture.records()) {
        if (r.target != "talvo_lib::feishu::watcher" || r.level != log::Level::Warn) continue;
        EXPECT_EQ(r.message, std::string("feishu: watcher list_chats error: ") + kNotFound);
        ++warnings;
    }
    EXPECT_GE(errors, 2u);
    EXPECT_EQ(warnings, errors) << "one warning per failed cycle";

    // A watcher started again says so at its first good cycle too: the window
    // may still show the failure an earlier one reported.
    start({}, told.sink());
    ASSERT_TRUE(told.wait_for(all.size() + 1));
    stop();
    all = told.all();
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{"feishu:watcher-recovered", "null"}));
}

TEST_F(WatcherTest, AChatListThatNeverEndsIsEndedAtItsLimitAndTheNextCycleRuns) {
    put_on_path();
    // The first list never ends; the next one answers.
    tool_.on(kChats, {{0, "", "", 600'000}, chat_list({"oc_1"})});
    reads("oc_1", {items({item("m1", "ou_a")})});
    log::ScopedCapture capture;
    start({.probe = 15s, .send = 15s, .read = 400ms});
    ASSERT_TRUE(events_.wait_for(1, 30s));
    stop();
    EXPECT_EQ(events_.all().at(0),
              (std::pair<std::string, std::string>{"feishu:new-message", message_json("oc_1", "m1", "ou_a")}));
    const auto lists = runs_where(MarkingLauncher::is_chat_list);
    ASSERT_GE(lists.size(), 2u);
    EXPECT_LT(lists[0].end - lists[0].start, 20s) << "the stalled list was not ended at its limit";
    bool told = false;
    for (const auto& r : capture.records()) {
        told |= r.message == "feishu: list_chats /im/v1/chats failed (permission?): Feishu error: lark-cli 运行超过 0.4 "
                             "秒仍未结束，已终止";
    }
    EXPECT_TRUE(told);
}

TEST_F(WatcherTest, AStopInTheMiddleOfACycleLetsNoEventOut) {
    put_on_path();
    chats({"oc_1", "oc_2", "oc_3"});
    for (const char* id : {"oc_1", "oc_2", "oc_3"}) reads(id, {items({item(std::string("m_") + id, "ou_a")}, 400)});
    start();
    const auto deadline = Clock::now() + 20s;
    while (marks_->reads_running() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GT(marks_->reads_running(), 0);
    stop();
    EXPECT_EQ(events_.size(), 0u);
    // The reads under way finish on the blocking pool; their results go nowhere.
    while (marks_->reads_running() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(kPeriod);
    EXPECT_EQ(marks_->reads_running(), 0);
    EXPECT_EQ(events_.size(), 0u);
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(slot_->blocking_lock()->running.has_value());
}

TEST_F(WatcherTest, ACycleLongerThanAPeriodIsFollowedByTheMissedCyclesAtOnce) {
    put_on_path();
    chats({"oc_1"});
    // The first read takes a little over three periods; later ones are quick.
    reads("oc_1", {items({item("m1", "ou_a")}, 1550), items({item("m1", "ou_a")})});
    start();
    ASSERT_TRUE(wait_for_cycles(5, 30s));
    stop();
    const auto lists = runs_where(MarkingLauncher::is_chat_list);
    const auto read_runs = runs_where(MarkingLauncher::is_read);
    ASSERT_GE(lists.size(), 5u);
    ASSERT_GE(read_runs.at(0).end - started_, kPeriod * 4) << "ticks 2 to 4 were not overdue";
    // Ticks 2, 3 and 4 fell due during the slow cycle: each of their cycles
    // starts as soon as the one before has ended, without waiting.
    const auto all_runs = runs_where([](const Args&) { return true; });
    for (std::size_t i = 1; i <= 3; ++i) {
        Clock::time_point previous_end{};
        for (const auto& r : read_runs) {
            if (r.start < lists[i].start) previous_end = std::max(previous_end, r.end);
        }
        EXPECT_GE(lists[i].start, previous_end) << "cycle " << i + 1 << " overlapped the one before";
        // Its first run (the search for the tool) follows the last read at once.
        auto next = std::find_if(all_runs.begin(), all_runs.end(), [&](const auto& r) { return r.start >= previous_end; });
        ASSERT_NE(next, all_runs.end());
        EXPECT_LT(next->start - previous_end, kPeriod / 2) << "cycle " << i + 1 << " waited for a tick";
    }
    EXPECT_GE(lists[4].start - started_, kPeriod * 5) << "tick 5 keeps its place on the grid";
}

TEST_F(WatcherTest, StartingTwiceLeavesOneWatcherOnTheFirstSchedule) {
    put_on_path();
    chats({"oc_1"});
    reads("oc_1", {items({item("m1", "ou_a")})});
    log::ScopedCapture capture;
    start();
    const auto first_start = started_;
    std::this_thread::sleep_for(kPeriod / 2);
    rt_.block_on(start_watcher(slot_, rt_.executor(), marked_cli(), events_.sink(), last_seen_));
    ASSERT_TRUE(wait_for_cycles(3));
    // A second watcher, or a restarted one, would have announced itself.
    EXPECT_EQ(starts(capture), 1);
    EXPECT_GE(runs_where(MarkingLauncher::is_chat_list)[2].start - first_start, kPeriod * 3)
        << "more than one cycle per tick";
    stop();
    rt_.block_on(stop_watcher(slot_));  // a stop without a watcher does nothing
    EXPECT_EQ(events_.size(), 1u);
}

// A minute takes three seconds here, so that a cycle under load stays well
// inside the ten "seconds" between two restarts.
class RestartedWatcherTest : public WatcherTest {
protected:
    RestartedWatcherTest() : WatcherTest(3s) {}
};

// The Feishu window restarts the watcher at every switch between chats: a
// user switching every ten seconds still hears of a new message within the
// cycle it falls in, and the cycles keep the first start's grid.
TEST_F(RestartedWatcherTest, RestartsEveryTenSecondsKeepTheGridAndANewMessageIsStillReported) {
    put_on_path();
    chats({"oc_1"});
    reads("oc_1", {items({item("m1", "ou_a")})});
    start();
    const auto first_start = started_;
    const auto ten_seconds = period_ / 6;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_until(first_start + ten_seconds * (i + 1));
        stop();
        rt_.block_on(start_watcher(slot_, rt_.executor(), marked_cli(), events_.sink(), last_seen_));
    }
    ASSERT_EQ(events_.size(), 1u) << "no cycle finished in two minutes of chat switches";
    EXPECT_EQ(events_.all().at(0),
              (std::pair<std::string, std::string>{"feishu:new-message", message_json("oc_1", "m1", "ou_a")}));
    const auto lists = runs_where(MarkingLauncher::is_chat_list);
    ASSERT_FALSE(lists.empty());
    EXPECT_GE(lists.front().start - first_start, period_) << "a cycle before the grid's first point";
}

// ---- One cycle, run directly ---------------------------------------------

class CycleTest : public testing::ToolTest {
protected:
    CycleTest() {
        put_on_path();
        tool_.on(kContacts, {{0, R"({"data":{"users":[]}})", "", 0}});
    }
    ~CycleTest() override { rt_.shutdown(5s); }
    void cycle(const EventSink& sink) { rt_.block_on(watch_cycle(cli(), sink, last_seen_)); }

    runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2, .max_blocking_threads = 16}};
    SharedIdMap last_seen_ = std::make_shared<runtime::AsyncMutex<IdMap>>();
};

TEST_F(CycleTest, ALostEventIsLoggedAndTheMarkStaysSoItIsNotReportedAgain) {
    tool_.on(kChats, {chat_list({"oc_1"})});
    tool_.on(list_messages_args("oc_1", 1), {items({item("m1", "ou_a")})});
    int calls = 0;
    EventSink failing = [&](std::string_view, std::string_view) -> Result<void> {
        ++calls;
        return IoError::other("no window listens");
    };
    log::ScopedCapture capture;
    cycle(failing);
    cycle(failing);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((*last_seen_->blocking_lock()), (IdMap{{"oc_1", "m1"}}));
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn && r.target == "talvo_lib::feishu::watcher") warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"feishu: emit error: no window listens"}));
}

TEST_F(CycleTest, AFailedReadOrAnEmptyListReportsNothingAndLeavesTheMarks) {
    tool_.on(kChats, {chat_list({"oc_1", "oc_2"}), chat_list({})});
    tool_.on(list_messages_args("oc_1", 1), {{1, "", "rate limited", 0}});
    tool_.on(list_messages_args("oc_2", 1), {{0, "not json", "", 0}});
    last_seen_->blocking_lock()->emplace("oc_1", "old");
    Events events;
    log::ScopedCapture capture;
    cycle(events.sink());
    const auto reads_after_first = tool_.tool_runs().size();
    cycle(events.sink());  // no chats: no reads
    EXPECT_EQ(events.size(), 0u);
    EXPECT_EQ((*last_seen_->blocking_lock()), (IdMap{{"oc_1", "old"}}));
    EXPECT_EQ(tool_.tool_runs().size(), reads_after_first + 2) << "only the chat list ran";
    for (const auto& r : capture.records()) EXPECT_NE(r.target, "talvo_lib::feishu::watcher") << r.message;
}

TEST_F(CycleTest, AChatListWhoseBlockingRunFailsIsOnlyLogged) {
    LarkCli broken(std::make_shared<testing::ThrowingLauncher>(), std::make_shared<const platform::process::Environment>(),
                   std::nullopt);
    Events events;
    log::ScopedCapture capture;
    rt_.block_on(watch_cycle(broken, events.sink(), last_seen_));
    EXPECT_EQ(events.size(), 0u);
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn && r.target == "talvo_lib::feishu::watcher") warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "feishu: watcher list_chats panicked: task panicked with message \"launcher broke\""}));
}

}  // namespace
}  // namespace talvo::feishu
