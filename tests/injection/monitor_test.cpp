// The correction monitor on the virtual desktop and the fake chat-completions
// service, on a scaled clock: a user who edits the field between the
// monitor's reads, what reaches the judge, what is learned and recorded, and
// every early end of a run.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "data_collector/writer/record_store.hpp"
#include "dictionary/judge.hpp"
#include "injection/monitor/monitor.hpp"
#include "lib/session_host.hpp"
#include "platform/virtual_desktop/virtual_desktop.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo::injection {
namespace {

using namespace std::chrono_literals;
using lib::testing::AppHarness;
using platform::focus::ControlType;
using platform::focus::FocusedElement;
using platform::virtual_desktop::VirtualDesktop;
using test::FakeChatServer;
using Texts = std::vector<std::string>;

// The 10 s watch becomes 2 s, the probes' 2 s limit 400 ms: enough for a
// busy machine to start a blocking job.
constexpr double kScale = 0.2;
constexpr const char* kKey = "sk-monitor";
constexpr const char* kInserted = "open git hub now";
constexpr std::uint64_t kEditor = 0x2a;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

FocusedElement edit(std::string text, std::uint64_t window = kEditor) {
    FocusedElement e;
    e.control_type = ControlType::Edit;
    e.text_edit_pattern = true;
    e.value = std::move(text);
    e.top_level_window = window;
    return e;
}

FocusedElement button() {
    FocusedElement e;
    e.control_type = ControlType::Button;
    e.top_level_window = kEditor;
    return e;
}

// The user at the keyboard: once armed, the n-th read of the field (the
// first being the monitor's initial read) first sees what step n does to
// the desktop. Reads past the script see the desktop as it is.
class User final : public platform::focus::FocusProbe {
public:
    explicit User(std::shared_ptr<VirtualDesktop> desk) : desk_(std::move(desk)) {}

    std::vector<std::function<void(AppState&)>> steps;
    std::shared_ptr<AppState> state;

    void arm() {
        std::lock_guard lock(m_);
        armed_ = true;
    }
    int reads() const {
        std::lock_guard lock(m_);
        return reads_;
    }

    Result<FocusedElement> focused_element() override {
        {
            std::lock_guard lock(m_);
            if (armed_) {
                const auto n = static_cast<std::size_t>(reads_++);
                if (n < steps.size() && steps[n]) steps[n](*state);
            }
        }
        return desk_->focused_element();
    }

private:
    std::shared_ptr<VirtualDesktop> desk_;
    mutable std::mutex m_;
    bool armed_ = false;
    int reads_ = 0;
};

// A step that puts the field in this state.
std::function<void(AppState&)> shows(std::shared_ptr<VirtualDesktop> desk, FocusedElement e) {
    return [desk, e](AppState&) { desk->focus_on(e); };
}

runtime::Task<void> copy_words(std::shared_ptr<AppState> st, std::vector<DictionaryWord>* out) {
    auto guard = co_await st->config->lock();
    *out = guard->dictionary.words;
}

// The desktop, the user, the service and the application around one run.
struct Rig {
    Rig() : h(subsystems(), lib::all_commands(), kScale) {
        desk->attach_shell(h.shell);
        desk->focus_on(edit(std::string("Notes: ") + kInserted));
    }

    AppConfig settings(bool auto_learn = true) const {
        AppConfig c = default_app_config();
        c.ai.use_builtin = false;
        c.ai.base_url = server.base_url();
        c.ai.model = "judge-model";
        c.ai.api_key = kKey;
        c.dictionary.auto_learn_enabled = auto_learn;
        DictionaryWord kafka;
        kafka.id = "w1";
        kafka.text = "Kafka";
        kafka.source = "manual";
        c.dictionary.words = {kafka};
        return c;
    }
    void manage(AppConfig config) {
        state = h.manage_state(std::move(config));
        user->state = state;
    }

    // One run to its end, started as an insertion of `text` would start it.
    std::optional<std::string> run(std::string text = kInserted, std::optional<std::uint64_t> generation = {}) {
        user->arm();
        const std::uint64_t g = generation.value_or(state->session_generation->load());
        return h.rt.block_on(injection_monitor(MonitorStart{lib::session_manager(*h.app, state), user, text, g}));
    }

    // The user edits, then leaves for a button: the watch ends at once.
    void edits_then_leaves(const Texts& texts) {
        user->steps.push_back(nullptr);  // the initial read sees the insertion
        for (const auto& t : texts) user->steps.push_back(shows(desk, edit(t)));
        user->steps.push_back(shows(desk, button()));
    }

    void answer_words(const std::string& words_json) {
        server.push(FakeChatServer::Reply::json(FakeChatServer::completion_body(words_json)));
    }

    std::string user_message(std::size_t request = 0) const {
        auto body = json::parse_value(server.requests().at(request).body);
        return body ? (*body)["messages"][1]["content"].get<std::string>() : "<no body>";
    }
    std::size_t samples() const {
        return data_collector::read_judge_samples(*state->data_dir).records.size();
    }
    std::size_t pairs() const { return data_collector::read_corrections(*state->data_dir).records.size(); }
    std::vector<DictionaryWord> dictionary() const {
        std::vector<DictionaryWord> words;
        h.rt.block_on(copy_words(state, &words));
        return words;
    }
    Texts dictionary_texts() const {
        Texts out;
        for (const auto& w : dictionary()) out.push_back(w.text);
        return out;
    }
    Texts events() const {
        Texts out;
        for (const auto& e : h.shell->emits()) {
            if (e.event == "config:updated" || e.event == "dictionary:auto-added") out.push_back(e.event);
        }
        return out;
    }
    static bool logged(const log::ScopedCapture& capture, log::Level level, const std::string& message) {
        for (const auto& r : capture.records()) {
            if (r.level == level && r.message == message) return true;
        }
        return false;
    }

    FakeChatServer server{kKey};
    std::shared_ptr<VirtualDesktop> desk = std::make_shared<VirtualDesktop>(nullptr);
    std::shared_ptr<User> user = std::make_shared<User>(desk);
    AppHarness h;
    std::shared_ptr<AppState> state;

    lib::Subsystems subsystems() {
        lib::Subsystems s;
        s.injection.input = desk;
        s.injection.focus = user;
        // The real monitor, armed when the insertion starts it.
        s.injection.correction_monitor = [u = user](MonitorStart start) {
            u->arm();
            return injection_monitor_task(std::move(start));
        };
        return s;
    }
};

class Monitor : public ::testing::Test, public Rig {};

TEST_F(Monitor, AnInsertedTextCorrectedInPlaceTeachesTheDictionary) {
    desk->focus_on(edit(""));
    manage(settings());
    // The paste puts the text in; the user then fixes a word and stays.
    user->steps = {nullptr, shows(desk, edit("open GitHub now"))};
    answer_words("```json\n{\"words\":[{\"word\":\"GitHub\",\"desc\":\"代码托管\"}]}\n```");

    auto injected = h.answer("inject_text", R"({"text":"open git hub now"})", "floating");
    ASSERT_TRUE(injected.ok) << injected.text;
    ASSERT_TRUE(eventually([&] { return events().size() == 2; }));

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(user_message(), "【注入文本】\nopen git hub now\n\n【用户编辑轨迹】\n[T1] open GitHub now");
    EXPECT_EQ(events(), (Texts{"config:updated", "dictionary:auto-added"}));

    const DictionaryWord learned = dictionary().front();
    EXPECT_EQ(learned.text, "GitHub");
    EXPECT_EQ(learned.source, "auto");
    EXPECT_EQ(learned.description, "代码托管");
    EXPECT_EQ(learned.frequency, 0u);
    EXPECT_EQ(learned.id.size(), 36u);
    EXPECT_EQ(dictionary_texts(), (Texts{"GitHub", "Kafka"}));

    std::string added;
    for (const auto& e : h.shell->emits()) {
        if (e.event == "dictionary:auto-added") added = e.payload;
    }
    auto payload = json::parse_value(added);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["words"][0]["id"], learned.id);
    EXPECT_EQ((*payload)["words"][0]["text"], "GitHub");

    ASSERT_TRUE(eventually([&] { return samples() == 1 && pairs() == 1; }));
    const auto pair = data_collector::read_corrections(*state->data_dir).records.at(0);
    EXPECT_EQ(pair.final_edited_text, "open GitHub now");
    EXPECT_EQ(pair.learned_words, Texts{"GitHub"});
    // The file holds the new word too.
    std::ifstream saved(h.dir.path() / "app" / "config.json");
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find("\"GitHub\""), std::string::npos);
}

TEST_F(Monitor, WithAutoLearnOffTheFieldIsNeverRead) {
    manage(settings(false));
    edits_then_leaves({"open GitHub now"});
    log::ScopedCapture capture;
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(user->reads(), 0);
    EXPECT_TRUE(logged(capture, log::Level::Debug, "monitor: auto-learn disabled; skip"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Monitor, NineCandidatesReachTheJudgeAsTheOddOnes) {
    manage(settings());
    Texts edits;
    for (int i = 1; i <= 9; ++i) edits.push_back("open GitHub now " + std::to_string(i));
    edits_then_leaves(edits);
    answer_words(R"({"words":[]})");
    EXPECT_EQ(run(), std::nullopt);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(user_message(),
              "【注入文本】\nopen git hub now\n\n【用户编辑轨迹】\n"
              "[T1] open GitHub now 1\n[T2] open GitHub now 3\n[T3] open GitHub now 5\n"
              "[T4] open GitHub now 7\n[T5] open GitHub now 9");
}

TEST_F(Monitor, RepeatedReadsAndRepeatedCandidatesCountOnce) {
    manage(settings());
    // A, A (unchanged), B still holding the text, A again: one candidate.
    edits_then_leaves({"open GitHub now", "open GitHub now", "Notes: open git hub now!", "open GitHub now"});
    answer_words(R"({"words":[]})");
    run();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(user_message(), "【注入文本】\nopen git hub now\n\n【用户编辑轨迹】\n[T1] open GitHub now");
}

TEST_F(Monitor, AnotherWindowEndsTheWatchAndItsTextIsNotSent) {
    manage(settings());
    user->steps = {nullptr, shows(desk, edit("open GitHub now")), shows(desk, edit("open GitHub now, bye", 0x99)),
                   shows(desk, edit("open GitHub now, later"))};
    answer_words(R"({"words":[]})");
    log::ScopedCapture capture;
    run();
    EXPECT_EQ(user->reads(), 3);  // nothing read after the other window
    EXPECT_TRUE(logged(capture, log::Level::Debug, "monitor: focus moved to another window; settle"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(user_message(), "【注入文本】\nopen git hub now\n\n【用户编辑轨迹】\n[T1] open GitHub now");
}

TEST_F(Monitor, ANewInsertionMidWatchSettlesWithWhatWasRead) {
    manage(settings());
    const auto bump = [](AppState& st) { st.session_generation->fetch_add(1); };
    user->steps = {nullptr, shows(desk, edit("open GitHub now")), bump};
    answer_words(R"({"words":[]})");
    log::ScopedCapture capture;
    run();
    EXPECT_TRUE(logged(capture, log::Level::Debug, "monitor: superseded by new recording / inject; settle"));
    EXPECT_EQ(user->reads(), 3);
    ASSERT_EQ(server.requests().size(), 1u);
    // The bump's own read still counted; nothing after it.
    EXPECT_EQ(user_message(), "【注入文本】\nopen git hub now\n\n【用户编辑轨迹】\n[T1] open GitHub now");
}

TEST_F(Monitor, TheWatchEndsWithItsWindow) {
    manage(settings());
    user->steps = {nullptr, shows(desk, edit("open GitHub now"))};
    answer_words(R"({"words":[]})");
    log::ScopedCapture capture;
    const auto started = std::chrono::steady_clock::now();
    run();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(logged(capture, log::Level::Debug, "monitor: window elapsed"));
    EXPECT_GE(took, 2s);  // the 10 s window, scaled
    // One read at most per pause, none after the window.
    EXPECT_LE(user->reads(), 1 + 20);
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- Every early end writes nothing ------------------------------------------------

struct EarlyEnd {
    std::string name;
    std::function<void(Rig&, AppConfig&)> arrange;
    std::string text = kInserted;
    bool stale_generation = false;
    log::Level level = log::Level::Debug;
    std::string message;  // empty: no record of its own
};

TEST(MonitorEarlyEnds, EachEndsBeforeTheJudgeAndWritesNothing) {
    const std::string too_long(4001, 'x');
    const std::vector<EarlyEnd> rows = {
        {"generation moved during the first wait", [](Rig&, AppConfig&) {}, kInserted, true, log::Level::Debug, ""},
        {"the initial read has no text", [](Rig& m, AppConfig&) { m.desk->focus_on(button()); }, kInserted, false,
         log::Level::Debug, "monitor: initial read returned None; skip"},
        {"the initial read lacks the text", [](Rig& m, AppConfig&) { m.desk->focus_on(edit("something else")); },
         kInserted, false, log::Level::Debug, "monitor: injected text not visible in initial read; skip"},
        {"an untouched text", [](Rig& m, AppConfig&) { m.edits_then_leaves({"Notes: open git hub now."}); },
         kInserted, false, log::Level::Debug, "monitor: no snapshots look like in-place edits of injected; skip"},
        {"something unrelated typed", [](Rig& m, AppConfig&) { m.edits_then_leaves({"lunch at noon"}); },
         kInserted, false, log::Level::Debug, "monitor: no snapshots look like in-place edits of injected; skip"},
        {"an over-long field is no edit",
         [too_long](Rig& m, AppConfig&) { m.edits_then_leaves({"open GitHub now " + too_long}); }, kInserted,
         false, log::Level::Debug, "monitor: no snapshots look like in-place edits of injected; skip"},
        {"an over-long inserted text",
         [too_long](Rig& m, AppConfig&) {
             m.desk->focus_on(edit(std::string(kInserted) + too_long));
             m.edits_then_leaves({"open GitHub now" + too_long});
         },
         std::string(kInserted) + too_long, false, log::Level::Debug,
         "monitor: no snapshots look like in-place edits of injected; skip"},
        {"an inserted text with an over-long tail of spaces",
         [](Rig& m, AppConfig&) { m.edits_then_leaves({"open GitHub now"}); },
         std::string(kInserted) + std::string(4001, ' '), false, log::Level::Debug,
         "monitor: no snapshots look like in-place edits of injected; skip"},
        {"credentials that do not resolve",
         [](Rig& m, AppConfig& c) {
             c.ai.base_url = "";
             m.edits_then_leaves({"open GitHub now"});
         },
         kInserted, false, log::Level::Info, ""},
        {"an empty model",
         [](Rig& m, AppConfig& c) {
             c.ai.model = "";
             m.edits_then_leaves({"open GitHub now"});
         },
         kInserted, false, log::Level::Info, "monitor: AI credentials not configured; skip learning"},
    };
    for (const auto& row : rows) {
        Rig m;
        AppConfig config = m.settings();
        row.arrange(m, config);
        m.manage(std::move(config));
        log::ScopedCapture capture;
        const auto generation = m.state->session_generation->load() + (row.stale_generation ? 1 : 0);
        EXPECT_EQ(m.run(row.text, generation), std::nullopt) << row.name;
        if (!row.message.empty()) EXPECT_TRUE(Rig::logged(capture, row.level, row.message)) << row.name;
        if (row.stale_generation) EXPECT_EQ(m.user->reads(), 0) << row.name;
        EXPECT_TRUE(m.server.requests().empty()) << row.name;
        EXPECT_FALSE(std::filesystem::exists(*m.state->data_dir)) << row.name;
        EXPECT_EQ(m.dictionary_texts(), Texts{"Kafka"}) << row.name;
    }
}

TEST_F(Monitor, CredentialsThatDoNotResolveAreLoggedWithTheirText) {
    AppConfig config = settings();
    config.ai.api_key = "";
    manage(std::move(config));
    edits_then_leaves({"open GitHub now"});
    log::ScopedCapture capture;
    run();
    bool found = false;
    for (const auto& r : capture.records()) {
        found |= r.level == log::Level::Info && r.message.rfind("monitor: skip learning (Config error: ", 0) == 0 &&
                 r.message.ends_with("）");
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(server.requests().empty());
}

// ---- Runs that reach the judge ----------------------------------------------------

TEST_F(Monitor, AJudgeFailureIsRecordedWithoutWords) {
    manage(settings());
    edits_then_leaves({"open GitHub now"});
    server.push(FakeChatServer::Reply::json("overloaded", 503));
    log::ScopedCapture capture;
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(logged(capture, log::Level::Warn,
                       "monitor: LLM judge failed: Polish error: judge 503 Service Unavailable: overloaded"));
    const auto written = data_collector::read_judge_samples(*state->data_dir).records;
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].judge_output.empty());
    EXPECT_TRUE(written[0].accepted_words.empty());
    EXPECT_EQ(written[0].edit_snapshots, Texts{"open GitHub now"});
    EXPECT_EQ(pairs(), 0u);
    EXPECT_EQ(dictionary_texts(), Texts{"Kafka"});
    EXPECT_TRUE(events().empty());
}

TEST_F(Monitor, NoAcceptedWordRecordsTheSampleAndLearnsNothing) {
    manage(settings());
    edits_then_leaves({"open GitHub now"});
    answer_words(R"({"words":[{"word":"kafka"}]})");  // already in the dictionary
    log::ScopedCapture capture;
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(logged(capture, log::Level::Debug, "monitor: judge returned no words"));
    EXPECT_EQ(samples(), 1u);
    EXPECT_EQ(pairs(), 0u);
    EXPECT_TRUE(events().empty());
}

// The sample keeps what the judge answered, word for word, beside what the
// run accepted and what the dictionary already held before the request.
TEST(MonitorJudgeSample, KeepsTheJudgesOwnWordsBesideTheAcceptedAndTheExistingOnes) {
    struct Row {
        std::string name;
        std::string reply;
        Texts judge_output, accepted, filtered_existing;
    };
    const std::vector<Row> rows = {
        {"known words only", R"({"words":[{"word":"kafka"},{"word":"KAFKA","desc":"队列"}]})",
         {"kafka", "KAFKA"}, {}, {"kafka", "KAFKA"}},
        {"seven words, one repeated",
         R"({"words":[{"word":"Alpha"},{"word":"Beta"},{"word":"Gamma"},{"word":"beta"},{"word":"Delta"},)"
         R"({"word":"Epsilon"},{"word":"Zeta"}]})",
         {"Alpha", "Beta", "Gamma", "beta", "Delta", "Epsilon", "Zeta"},
         {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"}, {}},
        {"a word with spaces around it", R"({"words":[{"word":"  GitHub "}]})", {"  GitHub "}, {"GitHub"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.manage(rig.settings());
        rig.edits_then_leaves({"open GitHub now"});
        rig.answer_words(row.reply);
        EXPECT_EQ(rig.run(), std::nullopt);
        const auto written = data_collector::read_judge_samples(*rig.state->data_dir).records;
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].judge_output, row.judge_output);
        EXPECT_EQ(written[0].accepted_words, row.accepted);
        EXPECT_EQ(written[0].filtered_existing, row.filtered_existing);
        EXPECT_EQ(rig.pairs(), row.accepted.empty() ? 0u : 1u);
    }
}

class FailedLearning : public Monitor {
protected:
    void SetUp() override {
        manage(settings());
        // The settings file cannot be replaced: a folder stands in its place.
        std::filesystem::create_directories(h.dir.path() / "app" / "config.json");
        edits_then_leaves({"open GitHub now"});
        answer_words(R"({"words":[{"word":"GitHub"}]})");
    }
};

TEST_F(FailedLearning, IsTheRunsErrorAfterTheRecords) {
    log::ScopedCapture capture;
    auto error = run();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    bool counted = false;
    for (const auto& r : capture.records()) {
        counted |= r.message == "auto-dictionary: adding candidates" &&
                   r.fields == std::vector<std::pair<std::string, std::string>>{{"count", "1"}};
    }
    EXPECT_TRUE(counted);
    EXPECT_EQ(samples(), 1u);
    EXPECT_EQ(pairs(), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(FailedLearning, IsLoggedByTheTask) {
    log::ScopedCapture capture;
    user->arm();
    h.rt.block_on(injection_monitor_task(
        MonitorStart{lib::session_manager(*h.app, state), user, kInserted, state->session_generation->load()}));
    bool warned = false;
    for (const auto& r : capture.records()) {
        warned |= r.level == log::Level::Warn && r.message.rfind("injection monitor failed: ", 0) == 0;
    }
    EXPECT_TRUE(warned);
}

TEST(MonitorLimits, TheJudgesMessageAtTheCapsStaysUnderItsLimit) {
    std::string four_bytes;
    for (std::size_t i = 0; i < kSimilarityBound; ++i) four_bytes += "😀";
    const Texts samples(kMaxJudgeSamples, four_bytes);
    EXPECT_LE(dictionary::judge_user_message(four_bytes, samples).size(), kMaxJudgeMessageBytes);
    EXPECT_EQ(kMonitorFirstWait, 300ms);
    EXPECT_EQ(kMonitorReadPause, 500ms);
    EXPECT_EQ(kMonitorWatchWindow, 10s);
    EXPECT_EQ(kEditSimilarity, 0.5f);
    EXPECT_EQ(kSimilarityBound, 4000u);
    EXPECT_EQ(kMaxJudgeSamples, 5u);
}

}  // namespace
}  // namespace talvo::injection
