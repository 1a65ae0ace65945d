// Failures in the middle of a dictation reach the user: a microphone that
// goes away, a local recognizer or detector that fails, an empty result.
// What was recognised before a failure is still delivered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/json_value.hpp"
#include "session_harness.hpp"

namespace talvo::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string field(const std::string& payload, const std::string& key) {
    auto v = json::parse_value(payload);
    return v ? v->value(key, std::string("<none>")) : "<unparsable: " + payload + ">";
}

// A headset that delivers two blocks of half a second and is then unplugged.
platform::audio::FakeDevice dropping_headset() {
    platform::audio::FakeDevice d = mic("USB Headset");
    d.samples = tone(16000);
    d.block_frames = 8000;
    d.stream_error = "device unplugged";
    return d;
}

TEST(SessionFailures, AMicrophoneLostMidwayEndsTheRecordingAndDeliversTheWordsBeforeIt) {
    Options o;
    o.devices = {dropping_headset()};
    SessionHarness s(o);
    s.manage();
    s.speech.set_default_text("掉线之前的话");

    ASSERT_EQ(s.start().text, "null");
    // Nobody presses stop: the lost microphone ends the recording.
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
    EXPECT_EQ(field(s.events("session:state_changed").back(), "polishedText"), "掉线之前的话");
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "code"), "microphone_lost");
    EXPECT_EQ(field(errors[0], "message"), "Audio error: 麦克风已断开，录音已结束（device unplugged）");
    EXPECT_TRUE(s.audio_call("drop USB Headset"));
    EXPECT_EQ(s.call("stop_session").text, "Session error: Cannot stop session from state: Ready");
}

// The pill and the strip show one message: a lost microphone and a failed
// clean-up in one dictation are told together, the microphone first.
TEST(SessionFailures, AMicrophoneLostAndAFailedCleanUpAreToldInOneMessage) {
    Options o;
    o.devices = {dropping_headset()};
    SessionHarness s(o);
    s.manage();
    s.speech.set_default_text("掉线之前的话");
    s.finisher->polish_failure = "AI 润色未完成，已粘贴识别原文（HTTP 500）";

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
    ASSERT_TRUE(eventually([&] { return s.states().size() >= 3; }));
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "code"), "microphone_lost");
    EXPECT_EQ(field(errors[0], "message"),
              "Audio error: 麦克风已断开，录音已结束（device unplugged）\nAI 润色未完成，已粘贴识别原文（HTTP 500）");
}

TEST(SessionFailures, AMicrophoneLostBeforeAnyWordEndsTheDictationWithItsReason) {
    Options o;
    platform::audio::FakeDevice silent = dropping_headset();
    silent.samples.clear();
    o.devices = {silent};
    SessionHarness s(o);
    s.manage();

    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "idle"));
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "code"), "microphone_lost");
    EXPECT_THAT(field(errors[0], "message"), HasSubstr("麦克风已断开"));
}

// A recording that heard nothing (a muted source, a microphone delivering
// silence) has no text to paste, and says so rather than vanish.
TEST(SessionFailures, ARecordingThatHeardNothingTellsThatNoSpeechWasRecognised) {
    SessionHarness s;
    s.manage();
    s.speech.set_default_text("");
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.call("stop_session").text, R"("")");
    EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "code"), "no_speech");
    EXPECT_EQ(field(errors[0], "message"), "未识别到语音：没有可粘贴的文字，请检查麦克风是否静音或选错");
    EXPECT_EQ(s.h.shell->emits().back().event, "session:error");
}

// A chat turn is a recording too: one that heard nothing, or ran on the
// default microphone in place of the chosen one, is told as a dictation is.
TEST(SessionFailures, AChatRecordingThatHeardNothingOrRanOnTheDefaultMicrophoneIsToldAsADictationIs) {
    struct Row {
        const char* name;
        bool chat;
        bool device_gone;
        std::string code;
        std::string message;
    };
    const std::string replaced = "未找到所选的麦克风“USB Mic”，本次录音使用了默认麦克风";
    const Row rows[] = {
        {"dictation, nothing heard", false, false, "no_speech", "未识别到语音：没有可粘贴的文字，请检查麦克风是否静音或选错"},
        {"chat, nothing heard", true, false, "no_speech", "未识别到语音：没有可发给助手的话，请检查麦克风是否静音或选错"},
        {"dictation, microphone replaced", false, true, "microphone_replaced", replaced},
        {"chat, microphone replaced", true, true, "microphone_replaced", replaced},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionHarness s;  // only "Built-in Mic", the default
        AppConfig settings = SessionHarness::local_settings();
        if (row.device_gone) settings.audio.device_id = "USB Mic";
        s.manage(settings);
        if (!row.device_gone) s.speech.set_default_text("");
        ASSERT_EQ(s.start(false, row.chat).text, "null");
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.call("stop_session").ok);
        const auto errors = s.events("session:error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(field(errors[0], "code"), row.code);
        EXPECT_EQ(field(errors[0], "message"), row.message);
        EXPECT_EQ(s.h.shell->emits().back().event, "session:error");
    }
}

// A replaced microphone is told at every dictation until the headset is
// back; a clean-up that did not happen is news, and names the message.
TEST(SessionFailures, AFailedCleanUpNamesTheMessageAlsoOnAReplacedMicrophone) {
    SessionHarness s;
    AppConfig settings = SessionHarness::local_settings();
    settings.audio.device_id = "USB Mic";
    s.manage(settings);
    s.finisher->polish_failure = "AI 润色未完成，已粘贴识别原文（HTTP 500）";
    ASSERT_EQ(s.start().text, "null");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.call("stop_session").ok);
    const auto errors = s.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "code"), "polish_failed");
    EXPECT_EQ(field(errors[0], "message"),
              "AI 润色未完成，已粘贴识别原文（HTTP 500）\n未找到所选的麦克风“USB Mic”，本次录音使用了默认麦克风");
}

// A recording of 35 s in ten blocks, so the harness sees it all delivered.
platform::audio::FakeDevice long_mic() {
    platform::audio::FakeDevice d = mic("Built-in Mic");
    d.samples = tone(16000 * 35);
    d.block_frames = 16000 * 35 / kBlocksPerRecording;
    return d;
}

// The local recognizer or the voice-activity detector failing in the middle
// of a long dictation: the failure is told with its reason, and the text
// recognised before it is delivered.
TEST(SessionFailures, ALocalRecognitionThatFailsMidwayKeepsTheTextBeforeItAndTellsTheReason) {
    struct Row {
        const char* name;
        const char* function;  // the speech library's call that fails from its third time on
        bool vad_model;
        std::string text;
        std::string message;
    };
    const Row rows[] = {
        {"the recognizer throws on the third chunk", "GetOfflineStreamResult", false, "第一段 第二段",
         "STT error: The speech library failed: scripted failure in GetOfflineStreamResult"},
        {"the detector throws on the third block", "VoiceActivityDetectorAcceptWaveform", true, "第一段",
         "VAD error: The speech library failed: scripted failure in VoiceActivityDetectorAcceptWaveform"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Options o;
        o.devices = {long_mic()};
        SessionHarness s(o);
        // The real model's file, so the detector is built (on the fake library).
        if (row.vad_model) fs::copy_file(TALVO_SILERO_VAD_MODEL, s.app_dir() / "models" / "silero_vad.onnx");
        s.manage();
        s.speech.push_text("第一段");
        s.speech.push_text("第二段");
        s.speech.fail_from(row.function, 3, true);

        ASSERT_EQ(s.start().text, "null");
        ASSERT_TRUE(eventually([&] {
            return !s.events("session:error").empty() || s.audio->blocks_delivered() >= kBlocksPerRecording;
        }));
        (void)s.call("stop_session");  // the detector's failure may have ended the recording already
        ASSERT_TRUE(eventually([&] { return !s.events("session:error").empty(); }));
        EXPECT_THAT(s.states(), ElementsAre("recording", "processing", "ready"));
        EXPECT_EQ(field(s.events("session:state_changed").back(), "polishedText"), row.text);
        const auto errors = s.events("session:error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(field(errors[0], "code"), "recognition_failed");
        EXPECT_EQ(field(errors[0], "message"), row.message);
    }
}

}  // namespace
}  // namespace talvo::session
