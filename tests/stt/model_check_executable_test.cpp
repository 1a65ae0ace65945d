// The real talvo executable with the fake speech library beside it and an
// installed model whose file makes the library end the process that opens
// it: the start-up warm-up opens it in a child first, so talvo keeps running
// and its catalogue tells why the model cannot be used.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

TEST(ModelCheckExecutable, AModelThatEndsTheSpeechLibraryLeavesTalvoRunning) {
    const fs::path home = fs::path(::testing::TempDir()) / ("model_check_executable-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const fs::path app_dir = home / "data" / "com.talvo.app";
    const fs::path folder = app_dir / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
    fs::create_directories(folder);
    std::ofstream(folder / "model.onnx", std::ios::binary) << sherpa::testing::kExitOnOpen << " of another kind";
    std::ofstream(folder / "tokens.txt") << "a 0\n";
    AppConfig config = default_app_config();
    config.stt.provider = "local";
    config.stt.model_id = "sensevoice-small";
    std::ofstream(app_dir / "config.json") << write_app_config_pretty(config);

    // The executable finds the speech library beside itself.
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    fs::copy_file(TALVO_EXECUTABLE, bin / "talvo");
    fs::copy_file(TALVO_FAKE_SHERPA, bin / "libsherpa-onnx-c-api.so");

    talvo::test::BridgedTalvo talvo((bin / "talvo").string(), home);
    ASSERT_TRUE(talvo.started()) << read_file(home / "stderr");
    talvo::test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(talvo::test::wait_until_ready(page, id)) << read_file(home / "stderr");

    // The warm-up's check ends in the child; the catalogue then says so.
    json::Value models;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    do {
        models = talvo::test::bridge_call(page, ++id, "get_stt_models");
        ASSERT_TRUE(models.value("ok", false)) << models.dump() << read_file(home / "stderr");
        if (models["value"][0].contains("error")) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < limit);
    EXPECT_EQ(models["value"][0]["id"], "sensevoice-small");
    EXPECT_EQ(models["value"][0]["downloaded"], true);
    EXPECT_EQ(models["value"][0].value("error", ""),
              "the speech library ended the process that opened the model (exit status 255): the model files are "
              "damaged or of another kind; delete the model and download it again")
        << models.dump() << read_file(home / "stderr");

    EXPECT_TRUE(talvo::test::bridge_call(page, ++id, "app_is_ready").value("ok", false));
    EXPECT_EQ(talvo.stop(), 0) << read_file(home / "stderr");
    fs::remove_all(home);
}

}  // namespace
}  // namespace talvo::stt
