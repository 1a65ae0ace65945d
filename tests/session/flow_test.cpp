// The session commands through the dispatcher, as the main window and the
// floating pill call them: the order of the events, the refusals, the
// failures of a start, the drain of the pipeline, the cloud recognizer's one
// chunk, the recognizer cache, the dictionary points and the session record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/json_writer.hpp"
#include "config/store.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fake_volc_server.hpp"
#include "session_harness.hpp"
#include "stt/engine.hpp"
#include "stt/model_check.hpp"

namespace talvo::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of "sessions.jsonl", without their line ends.
std::vector<std::string> session_lines(const SessionHarness& s) {
    std::vector<std::string> out;
    std::string text = read_file(s.data_dir() / "sessions.jsonl");
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

json::Value parsed(const std::string& text) {
    auto v = json::parse_value(text);
    return v ? *v : json::Value("<unparsable: " + text + ">");
}

// The cloud recognizer's 5 s to send a frame become 500 ms, which a busy
// machine's scheduling does not reach on loopback.
constexpr double kCloudScale = 0.1;

AppConfig own_cloud_settings() { return SessionHarness::own_cloud_settings(); }

DictionaryWord word(std::string id, std::string text, std::uint32_t frequency = 0) {
    return DictionaryWord{std::move(id), std::move(text), "manual", std::nullopt, frequency};
}

std::string quoted(const std::string& text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// A stop that gave the dictation up: refused with its reason, Idle, then
// "session:error" with that reason and `code`, and no record.
void expect_given_up(const SessionHarness& s, const lib::testing::Answer& stopped, const std::string& code) {
    EXPECT_FALSE(stopped.ok);
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(parsed(errors[0])["message"], stopped.text);
    EXPECT_EQ(parsed(errors[0])["code"], code);
    EXPECT_FALSE(fs::exists(s.data_dir() / "sessions.jsonl"));
}

// How many times `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The record a stop must have written, with the id, time and duration it
// carries (checked by the caller) taken from `line`.
data_collector::SessionRecord expected_record(const SessionHarness& s, const json::Value& line, std::string mode,
                                              std::string raw, std::string polished, std::string final_text,
                                              std::vector<std::string> hits, std::vector<std::string> hotwords) {
    data_collector::SessionRecord want;
    want.id = s.state->last_session_id->blocking_lock()->value_or("<none>");
    want.timestamp = line["timestamp"].get<std::string>();
    want.duration_seconds = line["durationSeconds"].get<double>();
    want.stt_provider = "sensevoice";
    want.mode = std::move(mode);
    want.raw_text = std::move(raw);
    want.polished_text = std::move(polished);
    want.final_text = std::move(final_text);
    want.injection_success = true;
    want.dictionary_hit_count = static_cast<std::uint32_t>(hits.size());
    want.dictionary_hits = std::move(hits);
    want.hotwords = std::move(hotwords);
    want.polish_enabled = true;
    want.translation_enabled = false;
    return want;
}

// ---- A whole dictation --------------------------------------------------------

TEST(SessionFlow, ADictationAnnouncesItsStatesForwardsItsTextAndRecordsItsLine) {
    SessionHarness s;
    AppConfig settings = SessionHarness::local_settings();
    settings.dictionary.words = {word("w1", "GitHub", 2), word("w2", "Slack")};
    settings.translation.enabled = false;
    s.manage(settings);
    s.speech.set_default_text("打开github页面");
    s.finisher->polish_text = [](const std::string& t) { return t + "。"; };
    // Translated only when the session asks; the translation names a second
    // dictionary word, which must not count.
    s.finisher->translate_text = [](const std::string& t, bool mode) {
        return mode ? "Open the GitHub page in Slack" : t;
    };
    log::ScopedCapture capture;

    const auto started = s.start(/*translation=*/true);
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "null");
    ASSERT_TRUE(s.started());
    const auto stopped = s.call("stop_session");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, quoted("Open the GitHub page in Slack"));

    // The session's events, in order: the chunk only comes with the drain.
    std::vector<std::string> session_events;
    for (const auto& e : s.h.shell->emits()) {
        if (e.event.rfind("session:", 0) == 0 || e.event == "stt:transcript_chunk")
            session_events.push_back(e.event + " " + e.payload);
    }
    ASSERT_EQ(session_events.size(), 4u) << ::testing::PrintToString(session_events);
    EXPECT_EQ(session_events[0], R"(session:state_changed {"state":"recording"})");
    EXPECT_EQ(session_events[1], R"(session:state_changed {"state":"processing"})");
    const json::Value chunk = parsed(session_events[2].substr(session_events[2].find(' ') + 1));
    EXPECT_EQ(session_events[2].rfind("stt:transcript_chunk ", 0), 0u);
    EXPECT_EQ(chunk["text"], "打开github页面");
    EXPECT_EQ(chunk["segment_id"], 0);
    EXPECT_EQ(chunk["is_final"], true);
    const json::Value ready = parsed(session_events[3].substr(session_events[3].find(' ') + 1));
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["polishedText"], "Open the GitHub page in Slack");
    EXPECT_FALSE(ready.contains("isChat"));
    EXPECT_FALSE(ready.contains("chatHistory"));
    ASSERT_TRUE(ready["durationSeconds"].is_number());
    const double duration = ready["durationSeconds"].get<double>();
    EXPECT_GT(duration, 0.0);

    // A dictation rests in Ready until the insertion or a cancel.
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Ready);

    // One point for the word in the cleaned-up text, none for the word only
    // in the translation; the file holds it, and no settings event went out.
    {
        auto live = s.state->config->blocking_lock();
        EXPECT_EQ(live->dictionary.words[0].frequency, 3u);
        EXPECT_EQ(live->dictionary.words[1].frequency, 0u);
    }
    const auto file = json::parse_value(read_file(s.app_dir() / "config.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["dictionary"]["words"][0]["frequency"], 3);
    EXPECT_TRUE(s.events("config:updated").empty());

    // The record: every field as the stop knew it.
    const auto lines = session_lines(s);
    ASSERT_EQ(lines.size(), 1u);
    const json::Value line = parsed(lines[0]);
    const auto want = expected_record(s, line, "translation", "打开github页面", "打开github页面。",
                                      "Open the GitHub page in Slack", {"GitHub"}, {"GitHub", "Slack"});
    EXPECT_EQ(lines[0], data_collector::serialize_session_record(want));
    EXPECT_THAT(want.timestamp, ::testing::MatchesRegex("[0-9]{13}"));
    EXPECT_NEAR(want.duration_seconds.value_or(-1), duration, 1e-9);  // the recording, not the drain

    EXPECT_EQ(*s.state->last_raw_text->blocking_lock(), "打开github页面");
    EXPECT_EQ(*s.state->last_polished_text->blocking_lock(), "打开github页面。");
    EXPECT_EQ(*s.state->last_hotwords->blocking_lock(), (std::vector<std::string>{"GitHub", "Slack"}));
    EXPECT_EQ(*s.state->last_dictionary_hits->blocking_lock(), std::vector<std::string>{"GitHub"});

    // The log names the result's length, never the text.
    EXPECT_TRUE(contains(logged(capture, log::Level::Info), "stop_session invoked"));
    EXPECT_TRUE(contains(logged(capture, log::Level::Info), "stop_session result: Ok(29 chars)"));
    for (const auto& r : capture.records()) {
        if (r.message.rfind("stop_session", 0) == 0) {
            EXPECT_EQ(r.message.find("GitHub"), std::string::npos);
        }
    }
    EXPECT_TRUE(contains(logged(capture, log::Level::Info), "Session state: Idle -> Recording"));
    EXPECT_TRUE(contains(logged(capture, log::Level::Info), "Session state: Processing -> Ready"));

    // The pill's cancel returns the session to Idle, and the next start works.
    EXPECT_EQ(s.call("cancel_session").text, "null");
    EXPECT_EQ(s.states().back(), "idle");
    EXPECT_EQ(s.start().text, "null");
}

TEST(SessionFlow, AChatStopAnswersTheReplyGoesBackToIdleAndRecordsTheReply) {
    SessionHarness s;
    AppConfig settings = SessionHarness::local_settings();
    settings.dictionary.words = {word("w1", "答", 1), word("w2", "dictated")};
    s.manage(settings);
    s.finisher->chat_reply = "答复 ready";

    ASSERT_EQ(s.start(false, /*chat=*/true).text, "null");
    EXPECT_TRUE(s.state->chat_mode->load());
    ASSERT_TRUE(s.started());
    const auto stopped = s.call("stop_session");
    EXPECT_EQ(stopped.text, quoted("答复 ready"));

    const auto changes = s.events("session:state_changed");
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[1], R"({"state":"processing"})");
    const json::Value ready = parsed(changes[2]);
    EXPECT_EQ(ready["polishedText"], "答复 ready");
    EXPECT_EQ(ready["isChat"], true);
    EXPECT_EQ(ready["chatHistory"], parsed(R"([{"role":"user","content":"dictated text"},)"
                                           R"({"role":"assistant","content":"答复 ready"}])"));
    EXPECT_TRUE(ready["durationSeconds"].is_number());
    EXPECT_EQ(changes[3], R"({"state":"idle"})");
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Idle);

    // Hits in the reply are recorded, but chat raises no frequency.
    EXPECT_EQ(s.state->config->blocking_lock()->dictionary.words[0].frequency, 1u);
    const auto lines = session_lines(s);
    ASSERT_EQ(lines.size(), 1u);
    const json::Value line = parsed(lines[0]);
    const auto want = expected_record(s, line, "chat", "dictated text", "答复 ready", "答复 ready", {"答"},
                                      {"答", "dictated"});
    EXPECT_EQ(lines[0], data_collector::serialize_session_record(want));
}

// ---- Refusals -----------------------------------------------------------------

TEST(SessionFlow, RefusedCallsNameTheStoredStateAndChangeNothing) {
    SessionHarness s;
    s.manage();

    auto a = s.call("stop_session");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Session error: Cannot stop session from state: Idle");
    EXPECT_TRUE(s.events("session:state_changed").empty());

    a = s.call("start_session", R"({"config":{"mode":"toggle"}})");
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.text, HasSubstr("missing field `enablePolish`"));
    EXPECT_TRUE(s.events("session:state_changed").empty());

    ASSERT_EQ(s.start(/*translation=*/true).text, "null");
    const std::uint64_t hwnd = s.state->target_hwnd->load();
    EXPECT_EQ(hwnd, 0x2au);
    EXPECT_EQ(s.state->foreground_context->blocking_lock()->app_name, "editor");
    ASSERT_TRUE(s.started());

    // A second start is refused before it notes anything: the running
    // session keeps its window, context and modes.
    s.windows->add_window(0x99, {"Other", 77});
    s.windows->set_foreground(0x99);
    a = s.start(/*translation=*/false, /*chat=*/true);
    EXPECT_EQ(a.text, "Session error: Cannot start session from state: Recording");
    EXPECT_EQ(s.state->target_hwnd->load(), hwnd);
    EXPECT_EQ(s.state->foreground_context->blocking_lock()->window_title, "报告.docx - Editor");
    EXPECT_TRUE(s.state->translation_mode->load());
    EXPECT_FALSE(s.state->chat_mode->load());

    // Two stops at once: one runs, the other finds Processing.
    s.finisher->polish_gate = std::make_shared<Gate>();
    auto first = s.send("stop_session");
    ASSERT_TRUE(eventually([&] { return s.finisher->polish_gate->arrived() == 1; }));
    auto second = s.call("stop_session");
    EXPECT_EQ(second.text, "Session error: Cannot stop session from state: Processing");
    s.finisher->polish_gate->open();
    ASSERT_TRUE(first.answered());
    EXPECT_TRUE(first.answered()->ok);

    a = s.call("stop_session");
    EXPECT_EQ(a.text, "Session error: Cannot stop session from state: Ready");
    a = s.start();
    EXPECT_EQ(a.text, "Session error: Cannot start session from state: Ready");
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
}

// ---- Failed starts --------------------------------------------------------------

TEST(SessionFlow, AMissingOrGoneMicrophoneEndsTheSessionWithItsError) {
    struct Row {
        const char* name;
        std::optional<std::size_t> default_device;
        std::optional<std::string> chosen;
        const char* message;
    } rows[] = {
        {"no microphone at all", std::nullopt, std::nullopt, "Audio error: No default input device"},
        {"the chosen one is gone and there is no other", std::nullopt, "USB Mic",
         "Audio error: No default input device"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Options o;
        o.default_device = row.default_device;
        SessionHarness s(o);
        AppConfig settings = SessionHarness::local_settings();
        settings.audio.device_id = row.chosen;
        s.manage(settings);
        log::ScopedCapture capture;

        ASSERT_EQ(s.start().text, "null");
        ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
        EXPECT_THAT(s.events("session:error"),
                    ElementsAre(std::string(R"({"message":")") + row.message + R"(","code":"pipeline_start_failed"})"));
        EXPECT_THAT(s.states(), ElementsAre("recording", "idle"));
        // The idle of a failed start comes before its error.
        const auto emits = s.h.shell->emits();
        EXPECT_EQ(emits[emits.size() - 2].payload, R"({"state":"idle"})");
        EXPECT_TRUE(contains(logged(capture, log::Level::Error), std::string("Pipeline start failed: ") + row.message));
        EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Idle);
        EXPECT_EQ(s.call("stop_session").text, "Session error: Cannot stop session from state: Idle");
    }
}

// A model file that makes the speech library end the process that opens it
// ends only the child that opens it first: the session ends with the reason.
TEST(SessionFlow, AModelThatEndsTheSpeechLibraryEndsTheSessionWithItsReasonNotTheProcess) {
    Options o;
    o.model_check_program = TALVO_MODEL_CHECK_CHILD;
    SessionHarness s(o);
    std::ofstream(s.app_dir() / "models" / kSenseVoiceFolder / "model.onnx", std::ios::binary)
        << sherpa::testing::kExitOnOpen << " of another kind";
    s.manage();

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }, 60s));
    EXPECT_THAT(s.events("session:error"),
                ElementsAre(R"({"message":"STT error: Failed to create SenseVoice recognizer: the speech library ended )"
                            R"(the process that opened the model (exit status 255): the model files are damaged or of )"
                            R"(another kind; delete the model and download it again","code":"pipeline_start_failed"})"));
    EXPECT_EQ(*s.state->session_state->blocking_lock(), SessionState::Idle);
}

// A facility that throws where it should answer.
class ThrowingAudioHost final : public platform::audio::AudioHost {
public:
    Result<std::vector<std::unique_ptr<platform::audio::InputDevice>>> input_devices() override {
        throw std::runtime_error("driver exploded");
    }
    std::unique_ptr<platform::audio::InputDevice> default_input_device() override {
        throw std::runtime_error("driver exploded");
    }
};

TEST(SessionFlow, ACaptureThreadThatDiesWithoutAnAnswerFailsTheStartAndNothingElse) {
    lib::Subsystems parts;
    parts.audio = std::make_shared<ThrowingAudioHost>();
    lib::testing::AppHarness other(parts, lib::all_commands(), Options().scale);
    auto state = other.manage_state(SessionHarness::local_settings());
    log::ScopedCapture capture;

    auto answer = other.answer("start_session", SessionHarness::start_payload());
    EXPECT_EQ(answer.text, "null");
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : other.shell->emits()) {
            if (e.event == "session:error") return true;
        }
        return false;
    }));
    EXPECT_EQ(other.shell->emits().back().payload,
              R"({"message":"Audio error: Capture thread exited unexpectedly","code":"pipeline_start_failed"})");
    EXPECT_TRUE(contains(logged(capture, log::Level::Error), "Capture thread failed: driver exploded"));
    EXPECT_EQ(*state->session_state->blocking_lock(), SessionState::Idle);
}

TEST(SessionFlow, TheChosenMicrophoneIsOpenedByItsName) {
    Options o;
    o.devices = {mic("Built-in Mic"), mic("USB Mic")};
    SessionHarness s(o);
    AppConfig settings = SessionHarness::local_settings();
    settings.audio.device_id = "USB Mic";
    s.manage(settings);
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(s.audio_call("play USB Mic"));
    EXPECT_FALSE(s.audio_call("play Built-in Mic"));
    EXPECT_EQ(s.call("stop_session").text, quoted("dictated text"));
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop USB Mic"); }));
}

// A headset chosen once and unplugged since: the dictation records from the
// default input and says once which microphone it missed.
TEST(SessionFlow, AChosenMicrophoneThatIsGoneGivesWayToTheDefaultAndTheUserIsTold) {
    SessionHarness s;  // only "Built-in Mic", the default
    AppConfig settings = SessionHarness::local_settings();
    settings.audio.device_id = "USB Mic";
    s.manage(settings);
    log::ScopedCapture capture;
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(s.audio_call("play Built-in Mic"));
    EXPECT_EQ(s.call("stop_session").text, quoted("dictated text"));
    // Told after the text, where the user looks at that dictation.
    EXPECT_THAT(s.events("session:error"),
                ElementsAre(R"({"message":"未找到所选的麦克风“USB Mic”，本次录音使用了默认麦克风","code":"microphone_replaced"})"));
    EXPECT_EQ(s.h.shell->emits().back().event, "session:error");
    const auto warnings = logged(capture, log::Level::Warn, "talvo_lib::audio");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("USB Mic"));
}

TEST(SessionFlow, AMicrophoneSlowerThanTheOpenLimitTimesOutAndIsClosedOnceOpen) {
    Options o;
    o.scale = 0.2;  // the 10 s limit is 2 s
    o.devices = {mic("Built-in Mic", std::chrono::milliseconds(2200))};  // 11 s
    SessionHarness s(o);
    s.manage();
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
    EXPECT_THAT(s.events("session:error"),
                ElementsAre(R"x({"message":"Audio error: Audio capture initialization timed out (10s)",)x"
                            R"x("code":"pipeline_start_failed"})x"));
    EXPECT_THAT(s.states(), ElementsAre("recording", "idle"));
    // Once open, the capture thread finds its stop flag and closes the stream.
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
    EXPECT_TRUE(s.audio_call("play Built-in Mic"));
}

TEST(SessionFlow, ACancelBeforeTheStartIsReadyDropsThePipelineAndForwardsNothing) {
    Options o;
    o.scale = 0.05;                                                // the cancel waits 100 ms for the start
    o.devices = {mic("Built-in Mic", std::chrono::milliseconds(300))};
    SessionHarness s(o);
    s.manage();
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    EXPECT_EQ(s.call("cancel_session").text, "null");
    EXPECT_THAT(s.states(), ElementsAre("recording", "idle"));
    ASSERT_TRUE(eventually([&] {
        return contains(logged(capture, log::Level::Info),
                        "Session generation changed during pipeline init, dropping stale pipeline");
    }));
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
    EXPECT_FALSE(*s.state->pipeline->blocking_lock());
    EXPECT_FALSE(s.state->forwarder_task->blocking_lock()->has_value());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(s.events("stt:transcript_chunk").empty());
    EXPECT_TRUE(s.events("session:error").empty());
    EXPECT_THAT(s.states(), ElementsAre("recording", "idle"));
}

TEST(SessionFlow, ACancelInIdleAfterLaunchAnnouncesIdleWithoutWaiting) {
    Options o;
    o.scale = 1.0;  // a wait for the readiness would take 2 s
    SessionHarness s(o);
    s.manage();
    const auto begun = Clock::now();
    EXPECT_EQ(s.call("cancel_session").text, "null");
    EXPECT_LT(Clock::now() - begun, 1500ms);
    EXPECT_THAT(s.states(), ElementsAre("idle"));
}

// ---- The stop's waits -------------------------------------------------------------

// The model the late start loaded is kept for the retry while the settings
// still ask for it, and left to go once they ask for another.
TEST(SessionFlow, AStartSlowerThanTheStopsLimitEndsInAnErrorAndItsModelServesTheRetry) {
    for (const bool language_changed : {false, true}) {
        SCOPED_TRACE(language_changed ? "the language changed meanwhile" : "the settings as they were");
        Options o;
        o.scale = 0.1;  // the stop's 15 s become 1.5 s; the microphone's 10 s to open, 1 s on a busy machine
        SessionHarness s(o);
        s.manage();
        HeldModel model(s);  // loading the model takes longer than the stop waits
        log::ScopedCapture capture;

        ASSERT_EQ(s.start().text, "null");
        ASSERT_TRUE(eventually([&] { return s.speech.creates_held() == 1; }));
        const auto stopped = s.call("stop_session");
        if (language_changed) s.state->config->blocking_lock()->stt.language = "en";
        model.release();
        EXPECT_EQ(stopped.text,
                  "Session error: Speech recognition did not start within 15 s; the dictation was not kept");
        EXPECT_TRUE(contains(logged(capture, log::Level::Warn),
                             "Timed out waiting for pipeline ready (15 s), proceeding without drain"));
        expect_given_up(s, stopped, "pipeline_start_timed_out");

        // The late start finds its session gone: its microphone closes and
        // nothing is stored or forwarded.
        ASSERT_TRUE(eventually([&] {
            return contains(logged(capture, log::Level::Info),
                            "Session generation changed during pipeline init, dropping stale pipeline");
        }));
        EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
        EXPECT_TRUE(eventually([&] { return !s.state->pipeline_ready->borrow().start_in_flight(); }));
        EXPECT_FALSE(*s.state->pipeline->blocking_lock());
        EXPECT_TRUE(s.events("stt:transcript_chunk").empty());
        EXPECT_EQ(s.states().back(), "idle");
        if (language_changed) {
            EXPECT_FALSE(*s.state->stt_engine->blocking_lock());
            continue;
        }
        // The retry reuses the model rather than load it again.
        ASSERT_TRUE(*s.state->stt_engine->blocking_lock());
        ASSERT_EQ(s.start().text, "null");
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.call("stop_session").text, quoted("dictated text"));
        EXPECT_TRUE(contains(logged(capture, log::Level::Info), "Pipeline: reusing cached SttEngine"));
        const std::string calls = s.speech.calls();
        EXPECT_EQ(occurrences(calls, "CreateOfflineRecognizer"), 1u) << calls;
    }
}

// A model opened for the first time (every model after an upgrade) is
// checked in a child process first. A check that outlasts the stop's wait
// is waited for, and the dictation keeps its words.
TEST(SessionFlow, AStopWhileAModelCheckIsUnderWayWaitsForItAndKeepsTheWords) {
    Options o;
    o.scale = 0.2;  // the stop's 15 s become 3 s, the check's 30 s 6 s
    o.model_check_program = TALVO_MODEL_CHECK_CHILD;
    SessionHarness s(o);
    const fs::path model = s.app_dir() / "models" / kSenseVoiceFolder / "model.onnx";
    std::ofstream(model, std::ios::binary) << sherpa::testing::kOpenWhenReleased << " and then a model";
    s.manage();
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return stt::model_check_under_way(); }));
    ASSERT_TRUE(eventually([&] { return s.audio->blocks_delivered() >= kBlocksPerRecording; }));
    const auto stopping = s.send("stop_session");
    ASSERT_TRUE(eventually([&] {
        return contains(logged(capture, log::Level::Info), "A model check is under way; the stop waits for it");
    }));
    std::ofstream(model.string() + std::string(sherpa::testing::kReleaseSuffix)) << "";
    const auto answer = stopping.answered();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, R"("dictated text")");
    EXPECT_TRUE(s.events("session:error").empty());
}

// A deletion of the model while a start builds its engine: the dictation
// under way keeps what it loaded, and no later start reuses it.
TEST(SessionFlow, AModelDeletedWhileAStartBuildsItsEngineLeavesNoEngineCached) {
    SessionHarness s;
    s.manage();
    HeldModel model(s);
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return s.speech.creates_held() == 1; }));
    EXPECT_EQ(s.call("delete_stt_model", R"({"modelId":"sensevoice-small"})").text, "null");
    model.release();
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.call("stop_session").text, R"("dictated text")");
    EXPECT_FALSE(*s.state->stt_engine->blocking_lock());
}

// The recording ends at the stop, also while the pipeline is still being
// built (a slow model load on a busy machine): what the user says after it
// is not part of the dictation, what came before is.
TEST(SessionFlow, AStopWhileThePipelineStartsClosesTheMicrophoneAtOnceAndKeepsWhatItHeard) {
    Options o;
    o.scale = 1;  // the stop waits its whole 15 s for the start
    SessionHarness s(o);
    s.manage();
    HeldModel model(s);

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return s.speech.creates_held() == 1; }));
    // The user has spoken (the microphone has delivered the recording)
    // before the stop; on a busy machine its thread may come later.
    ASSERT_TRUE(eventually([&] { return s.audio->blocks_delivered() >= kBlocksPerRecording; }));
    const auto stopping = s.send("stop_session");
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }))
        << "the microphone stayed open after the stop";
    EXPECT_FALSE(stopping.done());
    model.release();
    const auto answer = stopping.answered();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, R"("dictated text")");
}

// A large model may take far longer than the pipeline tasks' limits to
// decode what the user said: the stop waits for its text.
TEST(SessionFlow, ARecognitionOutlivingTheTaskLimitsStillDeliversItsText) {
    SessionHarness s;  // each 10 s limit becomes 200 ms
    s.manage();
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    s.speech.set_decode_micros(1'000'000);  // 50 s of recognition

    EXPECT_EQ(s.call("stop_session").text, R"("dictated text")");
    EXPECT_EQ(parsed(s.events("session:state_changed").back())["polishedText"], "dictated text");
    EXPECT_EQ(s.events("stt:transcript_chunk").size(), 1u);
    EXPECT_TRUE(s.events("session:error").empty());
}

// A recognizer that never finishes is given up on, far beyond any real
// decode, and the user is told so: never an empty Ready.
TEST(SessionFlow, ARecognitionThatNeverFinishesEndsInAnErrorNotAnEmptyText) {
    SessionHarness s;
    s.manage();
    log::ScopedCapture capture;
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    s.speech.set_decode_micros(4'000'000);  // 200 s of recognition for one second of speech

    const auto stopped = s.call("stop_session");
    EXPECT_THAT(stopped.text, HasSubstr("Speech recognition did not finish"));
    expect_given_up(s, stopped, "recognition_timed_out");
    // The engine busy with the abandoned recognition leaves the cache: the
    // next dictation gets a fresh one instead of waiting on its lock.
    EXPECT_FALSE(*s.state->stt_engine->blocking_lock());
    s.speech.set_decode_micros(0);
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.call("stop_session").text, R"("dictated text")");
    EXPECT_EQ(occurrences(s.speech.calls(), "CreateOfflineRecognizer"), 2u);
    // The abandoned recognition delivers to no one.
    ASSERT_TRUE(eventually([&] { return s.speech.calls().find("DestroyOfflineStream") != std::string::npos; }));
    EXPECT_EQ(s.events("stt:transcript_chunk").size(), 1u);
}

// A cancel while the stop waits for a slow recognizer's last text is
// answered at once; the text is dropped.
TEST(SessionFlow, ACancelWhileTheStopWaitsForTheRecognizerIsAnsweredAtOnce) {
    Options o;
    o.scale = 0.2;
    SessionHarness s(o);
    s.manage();
    log::ScopedCapture capture;
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    s.speech.set_decode_micros(5'000'000);  // 25 s of recognition

    auto stop = s.send("stop_session");
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : logged(capture, log::Level::Debug)) {
            if (line.starts_with("stop: waiting for the recognizer's last text")) return true;
        }
        return false;
    }));
    const auto cancelled = Clock::now();
    EXPECT_EQ(s.call("cancel_session").text, "null");
    EXPECT_LT(Clock::now() - cancelled, 1s);
    auto stopped = stop.answered();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->text, "Session error: Session was cancelled while stopping");
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    ASSERT_TRUE(eventually([&] { return s.speech.calls().find("DestroyOfflineStream") != std::string::npos; }));
    EXPECT_TRUE(s.events("stt:transcript_chunk").empty());
}

// ---- Recognizers ------------------------------------------------------------------

TEST(SessionFlow, TheCloudRecognizerSendsOneFinalChunkWhenTheStreamEnds) {
    using stt::testing::FakeVolcServer;
    using stt::testing::Step;
    FakeVolcServer server({.script = {Step::read_start(), Step::send(stt::testing::result_frame(1, "{}")),
                                      Step::read_until_last(), Step::send(stt::testing::text_frame(-2, "你好世界"))}});
    Options o;
    o.scale = kCloudScale;
    o.cloud_origin = "ws://127.0.0.1:" + std::to_string(server.port());
    SessionHarness s(o);
    AppConfig settings = own_cloud_settings();
    settings.dictionary.words = {word("w1", "世界")};
    // White space an input method or a copy left at the Resource ID's ends,
    // and characters that show nothing there, stay out of its header.
    settings.volc_asr.resource_id = " \u3000volc.seedasr.sauc.concurrent\u00a0\u200e ";
    s.manage(settings);
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.call("stop_session").text, quoted("你好世界"));
    EXPECT_THAT(s.events("stt:transcript_chunk"),
                ElementsAre(R"({"text":"你好世界","segment_id":0,"is_final":true,"duration_ms":0})"));
    const auto rec = server.finish();
    EXPECT_EQ(rec.target, "/api/v3/sauc/bigmodel_nostream");
    EXPECT_EQ(rec.header("X-Api-App-Key"), "app-1");
    EXPECT_EQ(rec.header("X-Api-Resource-Id"), "volc.seedasr.sauc.concurrent");
    EXPECT_THAT(rec.frames.front().json, HasSubstr("世界"));  // the dictionary as hot words
    const auto provider = [&] {
        for (const auto& r : capture.records()) {
            if (r.message == "STT provider resolved") return r.fields;
        }
        return decltype(capture.records().front().fields){};
    }();
    EXPECT_THAT(provider, ElementsAre(::testing::Pair("configured", "volc"), ::testing::Pair("active", "volc_asr (cloud)")));
    EXPECT_FALSE(*s.state->stt_engine->blocking_lock());  // nothing local was built
    EXPECT_EQ(data_collector::read_sessions(s.data_dir()).records.at(0).stt_provider, "volc");
}

// A cloud recognizer that cannot be reached (network, relay, keys) ends the
// recording at once with its reason: the user does not talk into nothing.
TEST(SessionFlow, AFailingCloudStreamEndsTheRecordingAtOnceWithItsReason) {
    using stt::testing::FakeVolcServer;
    FakeVolcServer server({.handshake = FakeVolcServer::Handshake::Reject401});
    Options o;
    o.scale = kCloudScale;
    o.cloud_origin = "ws://127.0.0.1:" + std::to_string(server.port());
    SessionHarness s(o);
    s.manage(own_cloud_settings());
    log::ScopedCapture capture;

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(parsed(errors[0])["message"].get<std::string>(), StartsWith("STT error: WebSocket connect failed: "));
    EXPECT_EQ(parsed(errors[0])["code"], "recognition_failed");
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
    bool logged_failure = false;
    for (const auto& line : logged(capture, log::Level::Error)) {
        logged_failure = logged_failure || line.starts_with("Volc ASR streaming failed: ");
    }
    EXPECT_TRUE(logged_failure);
    // The user's own stop comes too late and changes nothing.
    EXPECT_EQ(s.call("stop_session").text, "Session error: Cannot stop session from state: Idle");
    EXPECT_TRUE(s.events("stt:transcript_chunk").empty());
    EXPECT_FALSE(fs::exists(s.data_dir() / "sessions.jsonl"));
}

// A stream that breaks while the user speaks ends the recording at once; what
// the server had recognised is still delivered, and the failure told after it.
TEST(SessionFlow, ACloudStreamBrokenMidwayDeliversWhatWasRecognisedAndTellsTheFailure) {
    using stt::testing::FakeVolcServer;
    FakeVolcServer server({.script = stt::testing::broken_after_text("已经识别")});
    Options o;
    o.scale = kCloudScale;
    o.cloud_origin = "ws://127.0.0.1:" + std::to_string(server.port());
    SessionHarness s(o);
    s.manage(own_cloud_settings());

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
    EXPECT_EQ(parsed(s.events("session:state_changed").back())["polishedText"], "已经识别");
    EXPECT_THAT(s.events("stt:transcript_chunk"),
                ElementsAre(R"({"text":"已经识别","segment_id":0,"is_final":true,"duration_ms":0})"));
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(parsed(errors[0])["message"], "STT error: Volc ASR server error 55000000: internal error");
    EXPECT_EQ(parsed(errors[0])["code"], "recognition_failed");
    // Told after the text, so the pill shows it once the text is in.
    std::vector<std::string> order;
    for (const auto& e : s.h.shell->emits()) {
        if (e.event == "session:error" || e.event == "session:state_changed") order.push_back(e.event);
    }
    EXPECT_EQ(order.back(), "session:error");
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Built-in Mic"); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(s.data_dir() / "sessions.jsonl"); }));
}

// A cloud recognizer that stops reading leaves its sends hanging; the stop
// still closes the microphone at once, the stream gives up its sends at
// their limit, and the user is told why nothing came.
TEST(SessionFlow, ACloudPeerThatStopsReadingCannotKeepTheMicrophoneOpen) {
    using stt::testing::FakeVolcServer;
    using stt::testing::Step;
    FakeVolcServer server({.script = {Step::read_start(), Step::send(stt::testing::result_frame(1, "{}")),
                                      Step::stop_reading()},
                           .receive_buffer = 4096});
    Options o;
    o.scale = 0.5;  // the microphone's 10 s to open: 5 s, for all that audio on a busy machine
    o.cloud_origin = "ws://127.0.0.1:" + std::to_string(server.port());
    platform::audio::FakeDevice talker = mic("Long Mic");
    talker.samples = tone(16000 * 120);  // two minutes, far more than the stalled connection takes
    o.devices = {talker};
    SessionHarness s(o);
    s.manage(own_cloud_settings());

    ASSERT_EQ(s.start().text, "null");
    const bool started = s.started();
    for (const auto& e : s.events("session:error")) ADD_FAILURE() << e;
    ASSERT_TRUE(started);
    auto stop = s.send("stop_session");
    EXPECT_TRUE(eventually([&] { return s.audio_call("drop Long Mic"); }, 3s));
    auto stopped = stop.answered();
    ASSERT_TRUE(stopped);
    expect_given_up(s, *stopped, "recognition_failed");
    // Whether the sends or the wait for the final result give up first
    // depends on how much the system's socket buffers take.
    EXPECT_THAT(stopped->text,
                ::testing::AnyOf("STT error: Audio could not be sent: no room to send for 5s: the server stopped reading",
                                 "STT error: No final result within 10s"));
}

TEST(SessionFlow, TheLocalRecognizerIsReusedUntilTheModelOrLanguageChanges) {
    SessionHarness s;
    s.manage();
    log::ScopedCapture capture;
    auto session = [&] {
        EXPECT_EQ(s.start().text, "null");
        EXPECT_TRUE(s.started());
        EXPECT_EQ(s.call("stop_session").text, quoted("dictated text"));
        EXPECT_EQ(s.call("cancel_session").text, "null");
    };
    auto builds = [&] { return occurrences(s.speech.calls(), "CreateOfflineRecognizer"); };

    session();
    EXPECT_EQ(builds(), 1u);
    session();
    EXPECT_EQ(builds(), 1u);
    EXPECT_TRUE(contains(logged(capture, log::Level::Info), "Pipeline: reusing cached SttEngine"));

    s.state->config->blocking_lock()->stt.language = "en-US";
    session();
    EXPECT_EQ(builds(), 2u);
    EXPECT_TRUE(contains(logged(capture, log::Level::Info),
                         "Pipeline: cached engine mismatch (cached model=sensevoice-small lang=zh, want "
                         "model=sensevoice-small lang=en), creating new"));
    const auto engine = *s.state->stt_engine->blocking_lock();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->language(), "en");
}

}  // namespace
}  // namespace talvo::session
