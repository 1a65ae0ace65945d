// A dictation in the real talvo executable, driven over the browser bridge
// as the main window drives it, with a PulseAudio daemon of the test's own
// whose pipe source is the microphone. No recognition model is installed, so
// the local recognizer runs as its stub and the text is empty; the session
// still passes every state and leaves its record.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/json_value.hpp"
#include "data_collector/writer/record_store.hpp"
#include "support/bridge_client.hpp"
#include "support/private_pulse.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempHome {
public:
    TempHome() {
        std::string t = (fs::temp_directory_path() / "talvo-session-exe-XXXXXX").string();
        if (::mkdtemp(t.data())) path_ = t;
    }
    ~TempHome() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> states_of(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.value("event", std::string()) == "session:state_changed") out.push_back(e["payload"].dump());
    }
    return out;
}

// The main window's page on a started talvo, with the local recognizer:
// nothing leaves the machine. `id` counts the page's calls.
void open_main_on_local_recognizer(test::BridgedTalvo& talvo, test::BridgeClient& page, int& id,
                                   const fs::path& home) {
    ASSERT_TRUE(talvo.started()) << read_file(home / "stderr");
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    ASSERT_TRUE(test::wait_until_ready(page, id));
    auto answer = test::bridge_call(page, ++id, "update_config", R"({"partial":{"stt":{"provider":"local"}}})");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
}

TEST(SessionExecutable, StartAndStopThroughTheBridgeWithAPrivateMicrophone) {
    std::string why_not;
    auto pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << why_not;
    TempHome home;
    ASSERT_FALSE(home.path().empty());

    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path(), false, {"PULSE_SERVER=" + pulse->server()});
    test::BridgeClient page;
    int id = 0;
    ASSERT_NO_FATAL_FAILURE(open_main_on_local_recognizer(talvo, page, id, home.path()));

    std::vector<json::Value> events;
    auto answer = test::bridge_call(page, ++id, "start_session",
                               R"({"config":{"mode":"toggle","enablePolish":true,"enableTranslation":false}})", events,
                               10s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_TRUE(answer["value"].is_null());

    // Half a second of a tone into the microphone while it records.
    std::vector<std::int16_t> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 40) < 20 ? 8000 : -8000;
    std::thread feeder([&] { pulse->feed(tone); });
    feeder.join();

    answer = test::bridge_call(page, ++id, "stop_session", "{}", events, 30s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump() << read_file(home.path() / "stderr");
    EXPECT_EQ(answer["value"], "");
    answer = test::bridge_call(page, ++id, "stop_session", "{}", events, 10s);
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.dump().find("Cannot stop session from state: Ready") != std::string::npos, true) << answer.dump();

    answer = test::bridge_call(page, ++id, "cancel_session", "{}", events, 10s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();

    const auto states = states_of(events);
    ASSERT_EQ(states.size(), 4u) << ::testing::PrintToString(states);
    EXPECT_EQ(states[0], R"({"state":"recording"})");
    EXPECT_EQ(states[1], R"({"state":"processing"})");
    EXPECT_EQ(states[2].rfind(R"({"durationSeconds":)", 0), 0u) << states[2];  // parsed values sort their keys
    EXPECT_NE(states[2].find(R"("polishedText":"","state":"ready")"), std::string::npos) << states[2];
    EXPECT_EQ(states[3], R"({"state":"idle"})");

    const fs::path data = home.path() / "data" / "com.talvo.app" / "data";
    const auto records = data_collector::read_sessions(data);
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records.records.size(), 1u);
    EXPECT_EQ(records.records[0].mode, "dictation");
    EXPECT_EQ(records.records[0].stt_provider, "sensevoice");
    EXPECT_EQ(records.records[0].raw_text, "");
    EXPECT_TRUE(records.records[0].duration_seconds.has_value());

    EXPECT_EQ(talvo.stop(), 0);
    const std::string log = read_file(home.path() / "stderr");
    EXPECT_NE(log.find("stop_session result: Ok(0 chars)"), std::string::npos);
    EXPECT_EQ(log.find("Pipeline start failed"), std::string::npos) << log;
}

// A window's bad-input sweep: fifty starts sent at once. One session
// begins, with one Recording announcement and one pipeline; the others are
// refused as a start during a recording is. A microphone keeps the winner
// recording: without one its pipeline fails at once and the session is
// idle again for a later start.
TEST(SessionExecutable, FiftyStartsAtOnceBeginOneSession) {
    std::string why_not;
    auto pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << why_not;
    TempHome home;
    ASSERT_FALSE(home.path().empty());
    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path(), false, {"PULSE_SERVER=" + pulse->server()});
    test::BridgeClient page;
    int id = 0;
    ASSERT_NO_FATAL_FAILURE(open_main_on_local_recognizer(talvo, page, id, home.path()));

    constexpr int kStarts = 50;
    const int first = id + 1;
    for (int i = 0; i < kStarts; ++i) {
        page.send(R"({"id":)" + std::to_string(++id) +
                  R"(,"cmd":"start_session","args":{"config":{"mode":"toggle","enablePolish":true}}})");
    }
    std::vector<json::Value> events;
    int answered = 0;
    int won = 0;
    std::vector<std::string> refusals;
    while (answered < kStarts) {
        const auto text = page.read(10s);
        ASSERT_TRUE(text) << answered << " answers; " << read_file(home.path() / "stderr");
        auto v = json::parse_value(*text);
        if (!v || !v->is_object()) continue;
        if (v->contains("event")) {
            events.push_back(std::move(*v));
            continue;
        }
        const int call = v->value("id", -1);
        if (call < first || call > id) continue;
        ++answered;
        if (v->value("ok", false)) {
            ++won;
        } else {
            refusals.push_back(v->dump());
        }
    }
    EXPECT_EQ(won, 1);
    for (const auto& r : refusals) {
        EXPECT_NE(r.find("Session error: Cannot start session from state: "), std::string::npos) << r;
    }
    // Recording is announced before the start that announced it answers.
    const auto states = states_of(events);
    EXPECT_EQ(std::count(states.begin(), states.end(), R"({"state":"recording"})"), 1)
        << ::testing::PrintToString(states);

    auto answer = test::bridge_call(page, ++id, "cancel_session", "{}", events, 10s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(talvo.stop(), 0);
    const std::string log = read_file(home.path() / "stderr");
    std::size_t pipelines = 0;
    for (auto at = log.find("STT provider resolved"); at != std::string::npos;
         at = log.find("STT provider resolved", at + 1))
        ++pipelines;
    EXPECT_EQ(pipelines, 1u) << log;
}

TEST(SessionExecutable, TypedChatThroughTheBridgeAnswersWithTheMessageWhenNobodyIsSignedIn) {
    TempHome home;
    ASSERT_FALSE(home.path().empty());
    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path());
    ASSERT_TRUE(talvo.started()) << read_file(home.path() / "stderr");
    test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("chat"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(test::wait_until_ready(page, id));

    std::vector<json::Value> events;
    auto answer = test::bridge_call(page, ++id, "trigger_chat_mode", "{}", events, 10s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    answer = test::bridge_call(page, ++id, "send_chat_message", R"({"text":" \n "})", events, 10s);
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_NE(answer.dump().find("Empty message"), std::string::npos) << answer.dump();
    // The built-in service needs a sign-in: the message comes back as the reply.
    answer = test::bridge_call(page, ++id, "send_chat_message", R"({"text":"你好"})", events, 10s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    answer = test::bridge_call(page, ++id, "clear_chat_history", "{}", events, 10s);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();

    const auto states = states_of(events);
    ASSERT_EQ(states.size(), 5u) << ::testing::PrintToString(states);
    EXPECT_EQ(states[0], R"({"chatHistory":[],"isChat":true,"state":"ready"})");  // parsed values sort their keys
    EXPECT_EQ(states[1], R"({"isChat":true,"state":"idle"})");
    EXPECT_EQ(states[2], R"({"isChat":true,"state":"processing"})");
    // With the reason the lookup gave, in its own words (here: no keyring to read the sign-in from).
    auto ready = json::parse_value(states[3]);
    ASSERT_TRUE(ready) << states[3];
    const std::string reason = ready->value("chatError", std::string());
    EXPECT_FALSE(reason.empty()) << states[3];
    ready->erase("chatError");
    EXPECT_EQ(ready->dump(), R"({"chatHistory":[],"isChat":true,"polishedText":"你好","state":"ready"})");
    EXPECT_NE(read_file(home.path() / "stderr").find("chat: skipping (" + reason + ")"), std::string::npos);
    EXPECT_EQ(states[4], R"({"state":"idle"})");
    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo::session
