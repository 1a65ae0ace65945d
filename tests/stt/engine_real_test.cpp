// Building the local recognizer against the real speech library that
// scripts/setup.sh fetches: files that are missing or no model give an
// error, never a crash or the end of the process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "stt/engine.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;

class EngineReal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(sherpa::default_library_file()))
            << sherpa::default_library_file() << " is missing: run scripts/setup.sh";
        dir_ = fs::path(::testing::TempDir()) /
               ("stt_engine_real_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "tokens.txt") << "<blk> 0\n<sos/eos> 1\na 2\nb 3\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Bytes that are no ONNX model.
    std::string garbage(const std::string& name) {
        std::mt19937 gen(11);
        std::ofstream out(dir_ / name, std::ios::binary);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(gen()));
        return (dir_ / name).string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(EngineReal, ModelFilesThatAreMissingOrNoModelAreErrors) {
    SttEngineConfig sense;  // the library from its default place
    sense.language = "zh-CN";
    sense.model_path = garbage("model.onnx");
    sense.tokens_path = path("tokens.txt");
    SttEngineConfig whisper;
    whisper.model_id = "whisper-medium";
    whisper.language = "zh-CN";
    whisper.encoder_path = garbage("medium-encoder.onnx");
    whisper.decoder_path = garbage("medium-decoder.onnx");
    whisper.tokens_path = path("tokens.txt");
    SttEngineConfig missing = sense;
    missing.model_path = path("absent.onnx");

    struct Row {
        SttEngineConfig config;
        std::string display_start;
    };
    const Row rows[] = {
        {sense, "STT error: Failed to create SenseVoice recognizer: The speech library failed: "},
        {whisper, "STT error: Failed to create Whisper recognizer: The speech library failed: "},
        {missing, "STT error: Failed to create SenseVoice recognizer: Model file not found: " + path("absent.onnx")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.display_start);
        const auto engine = SttEngine::create(row.config);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().display().rfind(row.display_start, 0), 0u) << engine.error().display();
    }
}

}  // namespace
}  // namespace talvo::stt
