// The real talvo executable with the fake speech library beside it and an
// installed model whose file makes the library end the process that opens
// it: the start-up warm-up opens it in a child first, so talvo keeps running
// and its catalogue tells why the model cannot be used.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "fake_sherpa/fake_library.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr const char* kDamaged =
    "the speech library ended the process that opened the model (exit status 255): the model files are damaged or of "
    "another kind; delete the model and download it again";

// A home with the model installed (a file that ends the library: SenseVoice's
// model, or Whisper's encoder), settings `config`, and talvo beside the fake
// speech library.
class ExecutableWithBrokenModel {
public:
    explicit ExecutableWithBrokenModel(const AppConfig& config, bool whisper = false)
        : home_(fs::path(::testing::TempDir()) /
                ("model_check_executable-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(home_);
        const fs::path app_dir = home_ / "data" / "com.talvo.app";
        if (whisper) {
            const fs::path folder = app_dir / "models" / "sherpa-onnx-whisper-medium";
            fs::create_directories(folder);
            std::ofstream(folder / "medium-encoder.onnx", std::ios::binary)
                << sherpa::testing::kExitOnOpen << " of another kind";
            std::ofstream(folder / "medium-decoder.onnx", std::ios::binary) << "decoder";
            std::ofstream(folder / "medium-tokens.txt") << "a 0\n";
        } else {
            const fs::path folder = app_dir / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
            fs::create_directories(folder);
            std::ofstream(folder / "model.onnx", std::ios::binary) << sherpa::testing::kExitOnOpen << " of another kind";
            std::ofstream(folder / "tokens.txt") << "a 0\n";
        }
        std::ofstream(app_dir / "config.json") << write_app_config_pretty(config);
        // The executable finds the speech library beside itself.
        const fs::path bin = home_ / "bin";
        fs::create_directories(bin);
        fs::copy_file(TALVO_EXECUTABLE, bin / "talvo");
        fs::copy_file(TALVO_FAKE_SHERPA, bin / "libsherpa-onnx-c-api.so");
        talvo_.emplace((bin / "talvo").string(), home_);
    }
    ~ExecutableWithBrokenModel() {
        talvo_.reset();
        fs::remove_all(home_);
    }

    // Opens the main window's socket once talvo is ready.
    bool open() {
        if (!talvo_->started()) return false;
        return page.open(talvo_->port(), talvo_->ipc("main"), talvo_->origin()) == 101 &&
               talvo::test::wait_until_ready(page, id);
    }
    json::Value call(const std::string& command, const std::string& args = "{}") {
        return talvo::test::bridge_call(page, ++id, command, args);
    }
    // The catalogue's entry of the model, once it says why the model cannot
    // be used, or after `limit`.
    json::Value model_once_broken(std::chrono::seconds limit, const std::string& id = "sensevoice-small") {
        json::Value entry;
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            const json::Value models = call("get_stt_models");
            if (!models.value("ok", false)) return models;
            for (const auto& m : models["value"]) {
                if (m.value("id", "") == id) entry = m;
            }
            if (entry.contains("error")) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return entry;
    }
    std::string log() const { return read_file(home_ / "stderr"); }
    int stop() { return talvo_->stop(); }

    talvo::test::BridgeClient page;
    int id = 0;

private:
    fs::path home_;
    std::optional<talvo::test::BridgedTalvo> talvo_;
};

TEST(ModelCheckExecutable, AModelThatEndsTheSpeechLibraryLeavesTalvoRunning) {
    AppConfig config = default_app_config();
    config.stt.provider = "local";
    config.stt.model_id = "sensevoice-small";
    ExecutableWithBrokenModel talvo(config);
    ASSERT_TRUE(talvo.open()) << talvo.log();

    // The warm-up's check ends in the child; the catalogue then says so.
    const json::Value model = talvo.model_once_broken(60s);
    EXPECT_EQ(model["id"], "sensevoice-small");
    EXPECT_EQ(model["downloaded"], true);
    EXPECT_EQ(model.value("error", ""), kDamaged) << model.dump() << talvo.log();

    EXPECT_TRUE(talvo.call("app_is_ready").value("ok", false));
    EXPECT_EQ(talvo.stop(), 0) << talvo.log();
}

// Choosing a local model opens it (and checks it) at once, as the start-up
// warm-up does, not in the first dictation after the change.
TEST(ModelCheckExecutable, AModelIsCheckedWhenItIsChosen) {
    AppConfig config = default_app_config();
    config.stt.provider = "volc";
    config.volc_asr.enabled = true;
    config.stt.model_id = "sensevoice-small";
    ExecutableWithBrokenModel talvo(config);
    ASSERT_TRUE(talvo.open()) << talvo.log();
    // The cloud recognizer is chosen: nothing local is opened at start-up.
    const json::Value before = talvo.call("get_stt_models");
    ASSERT_TRUE(before.value("ok", false)) << before.dump();
    EXPECT_FALSE(before["value"][0].contains("error")) << before.dump();

    const json::Value chosen = talvo.call(
        "update_config", R"({"partial":{"stt":{"provider":"sensevoice"},"volcAsr":{"enabled":false}}})");
    ASSERT_TRUE(chosen.value("ok", false)) << chosen.dump();
    const json::Value model = talvo.model_once_broken(30s);
    EXPECT_EQ(model.value("error", ""), kDamaged) << model.dump() << talvo.log();
    EXPECT_EQ(talvo.stop(), 0) << talvo.log();
}

// A Whisper model too, although the start-up leaves one to its first
// dictation.
TEST(ModelCheckExecutable, AWhisperModelIsCheckedWhenItIsChosen) {
    AppConfig config = default_app_config();
    config.stt.provider = "sensevoice";
    config.volc_asr.enabled = false;
    config.stt.model_id = "sensevoice-small";
    ExecutableWithBrokenModel talvo(config, true);
    ASSERT_TRUE(talvo.open()) << talvo.log();
    const json::Value before = talvo.call("get_stt_models");
    ASSERT_TRUE(before.value("ok", false)) << before.dump();
    for (const auto& m : before["value"]) EXPECT_FALSE(m.contains("error")) << before.dump();

    const json::Value chosen = talvo.call("update_config", R"({"partial":{"stt":{"modelId":"whisper-medium"}}})");
    ASSERT_TRUE(chosen.value("ok", false)) << chosen.dump();
    const json::Value model = talvo.model_once_broken(30s, "whisper-medium");
    EXPECT_EQ(model.value("downloaded", false), true) << model.dump();
    EXPECT_EQ(model.value("error", ""), kDamaged) << model.dump() << talvo.log();
    EXPECT_EQ(talvo.stop(), 0) << talvo.log();
}

}  // namespace
}  // namespace talvo::stt
