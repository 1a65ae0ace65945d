/*
 * Runs the tasks that follow start-up, namely warming up the speech recognizer, the automatic sync
 * and the focus monitor, each to its end with block_on. Fakes record what the tasks ask of them,
 * and the tests compare this with the engine cached in the state and with the log. Settings, model
 * files and the log capture must be in place before a task is started, as it reads or writes them
 * while running. Since the task is over when block_on returns, the recorded lists are then read
 * without locking.
 */
#include "lib/startup_tasks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"
#include "base/logging.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;
namespace fs = std::filesystem;

// The engine's own type belongs to the recognizer module; the warm-up only
// stores the pointer, so a stand-in address serves.
std::shared_ptr<stt::SttEngine> stand_in_engine() {
    // An owned int lends its address, so the pointer is non-null and the cached engine can be
    // tested for presence. Ownership stays with the int, which is what gets deleted, and the
    // engine must never be used through this pointer.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<stt::SttEngine>(owner, reinterpret_cast<stt::SttEngine*>(owner.get()));
}

// Answers like a recognizer without loading a model, and records three things separately: the ids
// asked for, the configurations built and those merely checked. A test can thus tell "never asked"
// from "asked, but not installed" and from "asked, but not built".
class FakeRecognizer final : public RecognizerWarmup {
public:
    enum class Outcome { Engine, Error, Throw };

    std::optional<fs::path> model_path(const fs::path& models_dir, std::string_view model_id) override {
        std::lock_guard lock(m);
        // Recorded before the disk is looked at, so a model that isn't installed still counts as
        // asked for.
        asked.push_back(std::string(model_id));
        fs::path dir = models_dir / model_id;
        if (!fs::is_directory(dir)) return std::nullopt;
        return dir;
    }
    Result<std::shared_ptr<stt::SttEngine>> create_engine(const WarmupEngineConfig& c) override {
        {
            std::lock_guard lock(m);
            // Noted before the outcome is applied, so an attempt that fails or throws is recorded
            // too.
            built.push_back(c);
        }
        if (outcome == Outcome::Throw) throw std::runtime_error("model exploded");
        if (outcome == Outcome::Error) return fail(AppError::stt("bad model"));
        return engine;
    }
    Result<void> check_model(const WarmupEngineConfig& c) override {
        std::lock_guard lock(m);
        checked.push_back(c);
        return {};
    }

    // Set before the task starts. It governs create_engine alone; check_model succeeds whatever it
    // says.
    Outcome outcome = Outcome::Engine;
    std::shared_ptr<stt::SttEngine> engine = stand_in_engine();
    std::mutex m;
    std::vector<std::string> asked;
    std::vector<WarmupEngineConfig> built;
    std::vector<WarmupEngineConfig> checked;
};

// SenseVoice's model.onnx, or Whisper's encoder and decoder, with tokens.
void install_model(const fs::path& app_dir, const std::string& id, bool tokens = true) {
    const auto dir = app_dir / "models" / id;
    fs::create_directories(dir);
    // rfind with position 0 asks whether the id starts with "whisper". Such models consist of two
    // networks and carry a size prefix in their file names, while the others have a single
    // model.onnx. Leaving out the tokens gives a folder that exists but is incomplete.
    if (id.rfind("whisper", 0) == 0) {
        std::ofstream(dir / "medium-encoder.onnx") << "e";
        std::ofstream(dir / "medium-decoder.onnx") << "d";
        if (tokens) std::ofstream(dir / "medium-tokens.txt") << "t";
        return;
    }
    std::ofstream(dir / "model.onnx") << "m";
    if (tokens) std::ofstream(dir / "tokens.txt") << "t";
}

// One row of the warm-up table. The flags for building and checking are never both true in a row,
// and the last two members default to an ordinary start-up without a check.
struct WarmupCase {
    const char* name;
    const char* provider;
    bool volc_enabled;
    const char* model_id;
    const char* installed;  // model installed, or "" for none
    bool tokens;
    bool expect_built;
    const char* expect_model;  // the model asked for, "" when none was
    const char* expect_record; // a record that must be written, "" for none
    bool chosen = false;       // the user has just chosen it (not the start-up)
    bool expect_checked = false;  // checked in its child, not built
};

TEST(StartupTasks, TheWarmUpBuildsTheConfiguredLocalModelOnlyWhenItShould) {
    // The rows pin down the choice. Provider volc skips the local model only while it is enabled;
    // switched off, the local one is built. An empty model id falls back to sensevoice-small.
    // Whisper is merely checked at start-up and is built once the user has chosen it, whereas
    // SenseVoice is built in both situations.
    const WarmupCase cases[] = {
        {"cloud in use", "volc", true, "sensevoice-small", "sensevoice-small", true, false, "",
         "STT provider is Volc cloud, skipping engine pre-warm"},
        {"cloud selected but off", "volc", false, "sensevoice-small", "sensevoice-small", true, true,
         "sensevoice-small", "Pre-warming STT engine for model sensevoice-small"},
        {"no model set", "local", true, "", "sensevoice-small", true, true, "sensevoice-small",
         "STT engine pre-warmed successfully"},
        {"whisper at start-up", "local", false, "whisper-medium", "whisper-medium", true, false, "whisper-medium",
         "Model whisper-medium checked at start-up", false, true},
        {"whisper chosen", "local", false, "whisper-medium", "whisper-medium", true, true, "whisper-medium",
         "Pre-warming STT engine for model whisper-medium", true},
        {"whisper chosen without tokens", "local", false, "whisper-medium", "whisper-medium", false, false,
         "whisper-medium", "", true},
        {"sensevoice chosen", "local", false, "sensevoice-small", "sensevoice-small", true, true, "sensevoice-small",
         "STT engine pre-warmed successfully", true},
        {"not installed", "local", false, "paraformer", "", true, false, "paraformer", ""},
        {"tokens missing", "local", false, "sensevoice-small", "sensevoice-small", false, false, "sensevoice-small",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new recognizer, harness and data folder, so an engine or a model from
        // one row can't satisfy the next.
        auto recognizer = std::make_shared<FakeRecognizer>();
        Subsystems parts;
        parts.recognizer = recognizer;
        AppHarness h(parts);
        AppConfig config = default_app_config();
        config.stt.provider = c.provider;
        config.stt.model_id = c.model_id;
        config.stt.language = "zh-CN";
        config.volc_asr.enabled = c.volc_enabled;
        auto state = h.manage_state(config);
        if (*c.installed) install_model(h.dir.path() / "app", c.installed, c.tokens);

        log::ScopedCapture capture;
        h.rt.block_on(prewarm_stt_engine(h.app, c.chosen));

        EXPECT_EQ(recognizer->built.size(), c.expect_built ? 1u : 0u);
        EXPECT_EQ(recognizer->checked.size(), c.expect_checked ? 1u : 0u);
        // The cache must agree with the build: an engine is stored exactly when one was built, so
        // a model that was only checked leaves it empty.
        EXPECT_EQ(static_cast<bool>(*state->stt_engine->blocking_lock()), c.expect_built);
        // The whole list is compared, so the model must be asked for exactly once. With the cloud
        // in use, not even the lookup may happen.
        if (*c.expect_model) EXPECT_EQ(recognizer->asked, std::vector<std::string>{c.expect_model});
        else EXPECT_TRUE(recognizer->asked.empty());
        if (c.expect_built) {
            const auto& b = recognizer->built[0];
            const auto dir = h.dir.path() / "app" / "models" / c.expect_model;
            EXPECT_EQ(b.model_id, c.expect_model);
            EXPECT_EQ(b.language, "zh-CN");  // as set
            // Decided by the id in the settings, not by the model expected. The row with no id
            // therefore takes the else branch, which fits its fallback to sensevoice-small.
            if (std::string(c.model_id).rfind("whisper", 0) == 0) {
                EXPECT_EQ(b.encoder_path, dir / "medium-encoder.onnx");
                EXPECT_EQ(b.decoder_path, dir / "medium-decoder.onnx");
                EXPECT_EQ(b.tokens_path, dir / "medium-tokens.txt");
            } else {
                EXPECT_EQ(b.model_path, dir / "model.onnx");
                EXPECT_EQ(b.tokens_path, dir / "tokens.txt");
            }
        }
        const auto records = capture.records();
        if (*c.expect_record) {
            bool found = false;
            for (const auto& r : records) found |= r.message == c.expect_record && r.target == "talvo_lib";
            EXPECT_TRUE(found) << c.expect_record;
        } else if (!c.expect_built) {
            // Rows with neither a build nor an expected record must stay silent under this target:
            // a model that is missing or lacks its tokens is passed over without a message.
            for (const auto& r : records) EXPECT_NE(r.target, "talvo_lib") << r.message;
        }
    }
}

TEST(StartupTasks, AWarmUpThatFailsOrThrowsIsLoggedAndCachesNothing) {
    for (auto outcome : {FakeRecognizer::Outcome::Error, FakeRecognizer::Outcome::Throw}) {
        auto recognizer = std::make_shared<FakeRecognizer>();
        recognizer->outcome = outcome;
        Subsystems parts;
        parts.recognizer = recognizer;
        AppHarness h(parts);
        AppConfig config = default_app_config();
        config.stt.provider = "local";
        config.stt.model_id = "sensevoice-small";
        auto state = h.manage_state(config);
        install_model(h.dir.path() / "app", "sensevoice-small");

        log::ScopedCapture capture;
        // The second argument is left out, which means start-up. SenseVoice is built even then, so
        // the failing create_engine is really reached. In the throwing round, block_on returning
        // normally also shows that the exception did not escape the task.
        h.rt.block_on(prewarm_stt_engine(h.app));
        EXPECT_FALSE(*state->stt_engine->blocking_lock());
        // The two failures are told apart in the log: a returned error keeps its own display text
        // with the STT prefix, while an exception is reported as a panic with its what() text.
        const std::string expected = outcome == FakeRecognizer::Outcome::Error
                                         ? "Failed to pre-warm STT engine: STT error: bad model"
                                         : "Pre-warm task panicked: model exploded";
        bool warned = false;
        for (const auto& r : capture.records()) warned |= r.level == log::Level::Warn && r.message == expected;
        EXPECT_TRUE(warned) << expected;
    }
}

// Records the switch and the folder for each run. The list has no mutex, so it may be read only
// after the task that calls run has finished.
class RecordingSync final : public CloudSync {
public:
    runtime::Task<void> run(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings, fs::path data_dir) override {
        bool on = false;
        {
            auto guard = co_await settings->lock();
            on = guard->general.cloud_sync_enabled;
        }
        runs.emplace_back(on, data_dir);
    }
    std::vector<std::pair<bool, fs::path>> runs;
};

TEST(StartupTasks, TheAutoSyncRunsOnceWhenSwitchedOnAndOnlyLogsWhenOff) {
    for (bool on : {false, true}) {
        auto sync = std::make_shared<RecordingSync>();
        Subsystems parts;
        parts.cloud_sync = sync;
        AppHarness h(parts);
        AppConfig config = default_app_config();
        config.general.cloud_sync_enabled = on;
        // The settings are handed over before the task starts, and the switch in them decides
        // which of the two branches below applies.
        h.manage_state(config);

        log::ScopedCapture capture;
        h.rt.block_on(startup_auto_sync(h.app));
        if (on) {
            // One run and no more, straight after block_on, so the task waits for the sync instead
            // of leaving it in the background.
            ASSERT_EQ(sync->runs.size(), 1u);
            EXPECT_TRUE(sync->runs[0].first);
            EXPECT_EQ(sync->runs[0].second, h.dir.path() / "app" / "data");
        } else {
            // When off, the sync object isn't called at all, and the skip is logged at debug
            // level, not as a warning.
            EXPECT_TRUE(sync->runs.empty());
            bool logged = false;
            for (const auto& r : capture.records())
                logged |= r.level == log::Level::Debug && r.message == "Cloud sync disabled, skipping auto-sync";
            EXPECT_TRUE(logged);
        }
    }
}

TEST(StartupTasks, TheFocusMonitorEndsAtOnceAndLeavesTheFlag) {
    AppHarness h;
    // Starts as true so that a task clearing the flag would be noticed.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    h.rt.block_on(focus_monitor_task(flag));
    EXPECT_TRUE(flag->load());
    // A count of one means that the task's frame, with its copy of the pointer, is already gone
    // when block_on returns.
    EXPECT_EQ(flag.use_count(), 1);  // the task released its reference
}

}  // namespace
}  // namespace talvo::lib
