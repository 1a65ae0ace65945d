// The local recognizer as the application reaches it: the start-up warm-up
// over the real engine (on the fake speech library, and on the real library
// with a model file that is no model), and the model commands through the
// dispatcher.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "app_harness.hpp"
#include "fake_sherpa/fake_library.hpp"
#include "base/logging.hpp"
#include "lib/recognizer_warmup.hpp"
#include "lib/startup_tasks.hpp"
#include "platform/opener/fake_opener.hpp"
#include "stt/engine.hpp"
#include "stt/model_manager.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;
namespace fs = std::filesystem;

constexpr const char* kSenseVoiceFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";

fs::path install_sense_voice(const fs::path& app_dir, const std::string& model_bytes, const std::string& tokens) {
    const fs::path dir = app_dir / "models" / kSenseVoiceFolder;
    fs::create_directories(dir);
    std::ofstream(dir / "model.onnx", std::ios::binary) << model_bytes;
    std::ofstream(dir / "tokens.txt") << tokens;
    return dir;
}

AppConfig local_settings() {
    AppConfig config = default_app_config();
    config.stt.provider = "local";
    config.stt.model_id = "";
    config.stt.language = "zh-CN";
    return config;
}

std::vector<std::string> messages_of(const log::ScopedCapture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level && r.target == "talvo_lib") out.push_back(r.message);
    }
    return out;
}

// An application whose warm-up builds the recognizer on the fake library.
struct Warmed {
    sherpa::testing::FakeLibrary fake{TALVO_FAKE_SHERPA};
    AppHarness h{parts(fake)};
    std::shared_ptr<AppState> state = h.manage_state(local_settings());
    fs::path dir = install_sense_voice(h.dir.path() / "app", "model", "a 0\n");

    static Subsystems parts(const sherpa::testing::FakeLibrary& fake) {
        Subsystems out;
        out.recognizer = make_recognizer_warmup(fake.path());
        return out;
    }
    void warm_up() { h.rt.block_on(prewarm_stt_engine(h.app)); }
};

TEST(SttWarmup, TheInstalledDefaultModelIsBuiltAndCached) {
    Warmed w;
    auto& fake = w.fake;
    auto& state = w.state;
    const fs::path& dir = w.dir;
    w.warm_up();

    const auto engine = *state->stt_engine->blocking_lock();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->model_id(), "sensevoice-small");
    EXPECT_EQ(engine->language(), "zh");
    EXPECT_EQ(engine->backend(), stt::SttEngine::Backend::SenseVoice);
    const std::string record = fake.recognizer_config();
    EXPECT_NE(record.find("model_config.sense_voice.model=\"" + (dir / "model.onnx").string() + "\""),
              std::string::npos) << record;
}

// A Whisper model selected at start-up is not loaded before a dictation asks
// for it, but checked in a child process now: the first dictation's start
// does not wait for that check.
TEST(SttWarmup, ASelectedWhisperModelIsCheckedAtStartUpButNotBuilt) {
    stt::forget_model_checks();
    sherpa::testing::FakeLibrary fake(TALVO_FAKE_SHERPA);
    Subsystems parts;
    parts.recognizer = make_recognizer_warmup(fake.path(), TALVO_MODEL_CHECK_CHILD);
    AppHarness h(parts);
    AppConfig settings = local_settings();
    settings.stt.model_id = "whisper-medium";
    auto state = h.manage_state(settings);
    const fs::path models = h.dir.path() / "app" / "models";
    const fs::path dir = models / "sherpa-onnx-whisper-medium";
    fs::create_directories(dir);
    for (const char* name : {"medium-encoder.onnx", "medium-decoder.onnx", "medium-tokens.txt"}) {
        std::ofstream(dir / name) << "part of a model";
    }

    h.rt.block_on(prewarm_stt_engine(h.app));
    EXPECT_TRUE(fs::exists(stt::model_check_record(models))) << "the model opened in its check";
    EXPECT_FALSE(*state->stt_engine->blocking_lock());
    EXPECT_EQ(fake.calls().find("CreateOfflineRecognizer"), std::string::npos) << "not loaded in this process";
    stt::forget_model_checks();
}

TEST(SttWarmup, AnIncompleteModelIsNotInstalledAndNothingIsBuilt) {
    sherpa::testing::FakeLibrary fake(TALVO_FAKE_SHERPA);
    Subsystems parts;
    parts.recognizer = make_recognizer_warmup(fake.path());
    AppHarness h(parts);
    auto state = h.manage_state(local_settings());
    install_sense_voice(h.dir.path() / "app", "model", "");  // tokens cut to nothing

    log::ScopedCapture capture;
    h.rt.block_on(prewarm_stt_engine(h.app));
    EXPECT_FALSE(*state->stt_engine->blocking_lock());
    EXPECT_TRUE(messages_of(capture, log::Level::Info).empty());
    EXPECT_EQ(fake.calls(), "");
}

TEST(SttWarmup, AModelTheRealLibraryCannotReadIsAWarningNotACrash) {
    Subsystems parts;
    parts.recognizer = make_recognizer_warmup();  // the real library, from its default place
    AppHarness h(parts);
    auto state = h.manage_state(local_settings());
    install_sense_voice(h.dir.path() / "app", std::string(4096, '\x5a'), "a 0\n");

    log::ScopedCapture capture;
    h.rt.block_on(prewarm_stt_engine(h.app));
    EXPECT_FALSE(*state->stt_engine->blocking_lock());
    const auto warnings = messages_of(capture, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to pre-warm STT engine: STT error: Failed to create SenseVoice recognizer: "
                                "The speech library failed: ",
                                0),
              0u)
        << warnings[0];
}

TEST(ModelCommandsWiring, TheModelCommandsAnswerThroughTheDispatcher) {
    auto opener = std::make_shared<platform::opener::FakeOpener>();
    Subsystems parts;
    parts.opener = opener;
    AppHarness h(parts);
    h.manage_state();

    const auto models = h.answer("get_stt_models");
    ASSERT_TRUE(models.ok) << models.text;
    EXPECT_EQ(models.text.rfind(R"([{"id":"sensevoice-small")", 0), 0u) << models.text;
    EXPECT_EQ(h.answer("get_vad_status").text, R"({"downloaded":false,"size":2000000})");

    const auto unknown = h.answer("delete_stt_model", R"({"modelId":"../app"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "STT error: Unknown model: ../app");
    EXPECT_EQ(h.answer("delete_stt_model", R"({"modelId":"whisper-medium"})").text, "null");

    const auto opened = h.answer("open_models_dir");
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opener->opened(), std::vector<std::string>{(h.dir.path() / "app" / "models").string()});
}

// The cached recognizer of a deleted model is dropped; another model's stays.
TEST(ModelCommandsWiring, DeletingAModelDropsItsCachedRecognizerOnly) {
    Warmed w;
    auto& h = w.h;
    auto& state = w.state;
    w.warm_up();
    ASSERT_TRUE(*state->stt_engine->blocking_lock());

    EXPECT_EQ(h.answer("delete_stt_model", R"({"modelId":"whisper-medium"})").text, "null");
    EXPECT_TRUE(*state->stt_engine->blocking_lock());
    EXPECT_EQ(h.answer("delete_stt_model", R"({"modelId":"sensevoice-small"})").text, "null");
    EXPECT_FALSE(fs::exists(h.dir.path() / "app" / "models" / kSenseVoiceFolder));
    EXPECT_FALSE(*state->stt_engine->blocking_lock());
}

// A deletion while the warm-up builds the engine: the engine built from the
// files being deleted is not cached for a later dictation.
TEST(ModelCommandsWiring, AModelDeletedWhileTheWarmUpBuildsItsEngineLeavesNoEngineCached) {
    Warmed w;
    auto& h = w.h;
    w.fake.hold_create(true);
    auto warming = h.rt.spawn(prewarm_stt_engine(h.app));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w.fake.creates_held() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(w.fake.creates_held(), 1) << "the warm-up is building the engine";
    EXPECT_EQ(h.answer("delete_stt_model", R"({"modelId":"sensevoice-small"})").text, "null");
    w.fake.hold_create(false);
    h.rt.block_on(warming.join());
    EXPECT_FALSE(*w.state->stt_engine->blocking_lock());
}

// The warm-up and a start read the deletion count before they build and
// compare it under the cache's lock before they keep what they built: a count
// read while the model's files were still there, the deletion under way, has
// moved on once the deletion has emptied the cache.
TEST(ModelCommandsWiring, ACountReadWhileTheFilesAreBeingRemovedHasMovedOnOnceTheCacheIsEmptied) {
    Warmed w;
    // Enough files that their removal takes a while to read the count during.
    for (int i = 0; i < 4000; ++i) std::ofstream(w.dir / ("part-" + std::to_string(i))) << "x";
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::set<std::uint64_t> seen_with_files;  // the reader's own until it is joined
    std::thread reader([&] {
        while (!done) {
            const std::uint64_t count = stt::model_deletions();
            if (fs::exists(w.dir)) seen_with_files.insert(count);
            reading = true;
        }
    });
    while (!reading) std::this_thread::yield();
    EXPECT_EQ(w.h.answer("delete_stt_model", R"({"modelId":"sensevoice-small"})").text, "null");
    done = true;
    reader.join();
    ASSERT_FALSE(fs::exists(w.dir));
    EXPECT_EQ(seen_with_files.count(stt::model_deletions()), 0u)
        << "a build that read this count from files still there would be kept";
}

TEST(ModelCommandsWiring, WithoutAnOpenerTheFolderIsNeitherCreatedNorShown) {
    AppHarness h;
    const auto opened = h.answer("open_models_dir");
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.text, "command open_models_dir is not available yet in this build");
    EXPECT_FALSE(fs::exists(h.dir.path() / "app" / "models"));
}

}  // namespace
}  // namespace talvo::lib
