// Races between the session commands and the pipeline start, scripted step
// by step: a held finishing step, microphones that open late, and starts
// that report back after the session they belonged to has gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "data_collector/writer/record_store.hpp"
#include "session_harness.hpp"

namespace talvo::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr const char* kCancelled = "Session error: Session was cancelled while stopping";

bool no_record(const SessionHarness& s) { return !fs::exists(s.data_dir() / "sessions.jsonl"); }

// Holds a microphone's opening until the test lets it go.
class OpenHold {
public:
    std::function<void()> waiter() {
        return [this] {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return open_; });
        };
    }
    void release() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    ~OpenHold() { release(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool logged_line(const log::ScopedCapture& capture, log::Level level, const std::string& line) {
    for (const auto& l : logged(capture, level)) {
        if (l == line) return true;
    }
    return false;
}

// A recording whose stop is held in its clean-up: the session has reached
// Processing. The returned gate releases it.
std::shared_ptr<Gate> hold_in_polish(SessionHarness& s, SessionHarness::Pending& stop) {
    EXPECT_EQ(s.start().text, "null");
    EXPECT_TRUE(s.started());
    auto gate = std::make_shared<Gate>();
    s.finisher->polish_gate = gate;
    stop = s.send("stop_session");
    EXPECT_TRUE(eventually([&] { return gate->arrived() == 1; }));
    s.finisher->polish_gate = nullptr;  // later stops pass
    return gate;
}

TEST(SessionRaces, ACancelDuringProcessingWinsAndTheStopAnnouncesAndRecordsNothing) {
    SessionHarness s;
    s.manage();
    SessionHarness::Pending stop;
    auto gate = hold_in_polish(s, stop);

    EXPECT_EQ(s.call("cancel_session").text, "null");
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    gate->open();

    const auto answer = stop.answered();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, kCancelled);
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Idle);
    EXPECT_TRUE(no_record(s));
}

TEST(SessionRaces, TheOldStopNeverOverwritesTheRecordingOfANewerStart) {
    SessionHarness s;
    s.manage();
    SessionHarness::Pending old_stop;
    auto gate = hold_in_polish(s, old_stop);

    EXPECT_EQ(s.call("cancel_session").text, "null");
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    gate->open();

    const auto answer = old_stop.answered();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, kCancelled);
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle", "recording"));
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Recording);
    EXPECT_TRUE(no_record(s));

    // The new session is whole: its own stop drains its own pipeline.
    const auto stopped = s.call("stop_session");
    EXPECT_EQ(stopped.text, R"("dictated text")");
    EXPECT_EQ(data_collector::read_sessions(s.data_dir()).records.size(), 1u);
}

TEST(SessionRaces, AStaleFailureAfterANewStartOnlyLogs) {
    Options o;
    o.scale = 0.05;  // the cancel waits at most 100 ms for a start in flight
    OpenHold held;
    platform::audio::FakeDevice bad = mic("Slow Mic");
    bad.before_open = held.waiter();
    bad.build_error = "unplugged";
    o.devices = {bad, mic("Good Mic")};
    SessionHarness s(o);
    AppConfig settings = SessionHarness::local_settings();
    settings.audio.device_id = "Slow Mic";
    s.manage(settings);
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    EXPECT_EQ(s.call("cancel_session").text, "null");  // gives up waiting after 100 ms
    s.state->config->blocking_lock()->audio.device_id = "Good Mic";
    ASSERT_EQ(s.start().text, "null");
    held.release();  // the old start fails only now, after the new one
    ASSERT_TRUE(eventually([&] {
        return contains(logged(capture, log::Level::Error), "Pipeline start failed: Audio error: unplugged");
    }));

    EXPECT_TRUE(s.events("session:error").empty());
    EXPECT_THAT(s.states(), ElementsAre("recording", "idle", "recording"));
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Recording);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.call("stop_session").text, R"("dictated text")");
    EXPECT_TRUE(s.audio_call("play Good Mic"));
}

TEST(SessionRaces, AStaleSuccessDoesNotReleaseTheStopOfANewerSession) {
    Options o;
    // Open limit 5 s, stop's wait 7.5 s, cancel's wait 1 s: a stop whose wait
    // ran out on a busy machine would answer an error, not this race's outcome.
    o.scale = 0.5;
    OpenHold slow_held, slower_held;
    platform::audio::FakeDevice slow = mic("Slow Mic"), slower = mic("Slower Mic");
    slow.before_open = slow_held.waiter();
    slower.before_open = slower_held.waiter();
    o.devices = {slow, slower};
    SessionHarness s(o);
    AppConfig settings = SessionHarness::local_settings();
    settings.audio.device_id = "Slow Mic";
    s.manage(settings);
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    EXPECT_EQ(s.call("cancel_session").text, "null");
    s.state->config->blocking_lock()->audio.device_id = "Slower Mic";
    ASSERT_EQ(s.start().text, "null");
    // The newer stop waits for its own start; the older start ends meanwhile.
    auto stopping = s.send("stop_session");
    ASSERT_TRUE(eventually([&] { return logged_line(capture, log::Level::Info, "stop_session invoked"); }));
    slow_held.release();
    ASSERT_TRUE(eventually([&] {
        return logged_line(capture, log::Level::Info, "Session generation changed during pipeline init, dropping stale pipeline");
    }));
    slower_held.release();
    const auto answer = stopping.answered();
    ASSERT_TRUE(answer) << "the stop never answered";
    const auto& stopped = *answer;
    EXPECT_TRUE(stopped.ok) << stopped.text;
    // Only the older start was dropped: had its success released the stop,
    // the newer start would have found its session stopped and been dropped
    // as well, its microphone closed by no drain.
    std::size_t dropped = 0;
    for (const auto& line : logged(capture, log::Level::Info)) {
        dropped += line == "Session generation changed during pipeline init, dropping stale pipeline";
    }
    EXPECT_EQ(dropped, 1u);
    // The stale start closes its microphone after it said so in the log.
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Slow Mic"); }));
    EXPECT_TRUE(s.audio_call("drop Slower Mic"));  // drained by the stop
    EXPECT_TRUE(logged(capture, log::Level::Warn).empty()) << logged(capture, log::Level::Warn).front();
    EXPECT_THAT(s.states(), ElementsAre("recording", "idle", "recording", "processing", "ready"));
    EXPECT_FALSE(*s.state->pipeline->blocking_lock());
    EXPECT_TRUE(*s.state->stt_engine->blocking_lock());  // the newer start's engine, cached
}

TEST(SessionRaces, AStartCompletingAfterTheStopsLimitIsDroppedAndItsMicrophoneClosed) {
    Options o;
    o.scale = 0.1;  // the stop's 15 s become 1.5 s; the microphone's 10 s to open, 1 s on a busy machine
    SessionHarness s(o);
    s.manage();
    HeldModel model(s);
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return s.speech.creates_held() == 1; }));
    EXPECT_EQ(s.call("stop_session").text,
              "Session error: Speech recognition did not start within 15 s; the dictation was not kept");
    // Closed by the stop, while the start is still opening its model.
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
    model.release();
    ASSERT_TRUE(eventually([&] {
        return contains(logged(capture, log::Level::Info),
                        "Session generation changed during pipeline init, dropping stale pipeline");
    }));
    // The session the stop ended is left as the stop left it.
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Idle);
    EXPECT_FALSE(*s.state->pipeline->blocking_lock());
    EXPECT_EQ(s.events("session:error").size(), 1u);
}

TEST(SessionRaces, AFailedStartWhileTheStopWaitsEndsTheStopToo) {
    Options o;
    o.scale = 0.05;
    platform::audio::FakeDevice bad = mic("Built-in Mic", std::chrono::milliseconds(200));
    bad.build_error = "unplugged";
    o.devices = {bad};
    SessionHarness s(o);
    s.manage();

    ASSERT_EQ(s.start().text, "null");
    const auto stopped = s.call("stop_session");
    EXPECT_EQ(stopped.text, kCancelled);
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    EXPECT_EQ(s.events("session:error").size(), 1u);
    EXPECT_TRUE(no_record(s));
}

// The start announces Recording and goes on with its other steps; a stop
// that comes in between belongs to that start and drains its pipeline. The
// held session id stops the start right after the announcement.
TEST(SessionRaces, AStopRightAfterTheRecordingAnnouncementStopsThatSession) {
    Options o;
    o.scale = 0.2;  // the stop's 15 s wait for the start: 3 s
    SessionHarness s(o);
    s.manage();
    auto held = std::make_optional(s.state->last_session_id->blocking_lock());

    auto start = s.send("start_session", SessionHarness::start_payload());
    ASSERT_TRUE(eventually([&] { return s.states().size() == 1; }));
    auto stop = s.send("stop_session");
    ASSERT_TRUE(eventually([&] { return s.states().size() == 2; }));
    held.reset();

    auto started = start.answered();
    ASSERT_TRUE(started && started->ok) << (started ? started->text : "no answer");
    auto stopped = stop.answered();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->ok) << stopped->text;
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Ready);
    // The start's microphone was drained and closed by the stop.
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
    EXPECT_FALSE(*s.state->pipeline->blocking_lock());
    EXPECT_EQ(data_collector::read_sessions(s.data_dir()).records.size(), 1u);
}

// A burst of starts (a window's bad-input sweep) gives one session: each
// start reads the foreground window with the state lock let go, and only
// the first to announce Recording wins.
TEST(SessionRaces, OfManyStartsAtOnceExactlyOneWinsAndTheOthersAreRefused) {
    SessionHarness s;
    s.manage();
    log::ScopedCapture capture;

    std::vector<SessionHarness::Pending> starts;
    for (int i = 0; i < 50; ++i) starts.push_back(s.send("start_session", SessionHarness::start_payload()));
    int won = 0;
    for (const auto& start : starts) {
        const auto answer = start.answered();
        ASSERT_TRUE(answer);
        if (answer->ok) {
            ++won;
        } else {
            EXPECT_EQ(answer->text, "Session error: Cannot start session from state: Recording");
        }
    }
    EXPECT_EQ(won, 1);
    EXPECT_THAT(s.states(), ElementsAre("recording"));
    ASSERT_TRUE(s.started());
    std::size_t pipelines = 0;
    for (const auto& line : logged(capture, log::Level::Info)) pipelines += line == "STT provider resolved";
    EXPECT_EQ(pipelines, 1u);
    std::size_t opened = 0;
    for (const auto& c : s.audio->calls()) opened += c.starts_with("play ");
    EXPECT_EQ(opened, 1u);

    EXPECT_EQ(s.call("stop_session").text, R"("dictated text")");
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
}

// Ready lets the pill insert and the next session start while the stop still
// counts and records: the record carries the id of the session it stopped.
TEST(SessionRaces, TheRecordNamesTheSessionItStoppedWhenTheNextStartsFirst) {
    SessionHarness s;
    s.manage();
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    const std::string first = s.state->last_session_id->blocking_lock()->value_or("<none>");

    // The settings lock holds the stop after Ready and the next start after
    // it stored its id.
    auto held = std::make_optional(s.state->config->blocking_lock());
    auto stop = s.send("stop_session");
    ASSERT_TRUE(eventually([&] { return !s.states().empty() && s.states().back() == "ready"; }));
    EXPECT_EQ(s.call("cancel_session").text, "null");
    auto next = s.send("start_session", SessionHarness::start_payload());
    const bool replaced =
        eventually([&] { return s.state->last_session_id->blocking_lock()->value_or(first) != first; });
    held.reset();
    ASSERT_TRUE(replaced) << ::testing::PrintToString(s.states()) << " "
                          << (next.answered() ? next.answered()->text : "<no answer>");

    auto stopped = stop.answered();
    ASSERT_TRUE(stopped && stopped->ok) << (stopped ? stopped->text : "no answer");
    ASSERT_TRUE(next.answered());
    const auto records = data_collector::read_sessions(s.data_dir()).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, first);
}

}  // namespace
}  // namespace talvo::session
