// The loader and the failure paths against the real sherpa-onnx library that
// scripts/setup.sh fetches: a bad model file must give an error, never end
// or crash the process. (A valid ONNX file of the wrong kind makes the
// library itself exit; only checking files before loading avoids that, so
// it is not exercised here.)

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stt/sherpa_api.hpp"
#include "stt/sherpa_config.hpp"

namespace talvo::sherpa {
namespace {

namespace fs = std::filesystem;

class SherpaReal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(TALVO_REAL_SHERPA)) << TALVO_REAL_SHERPA << " is missing: run scripts/setup.sh";
        dir_ = fs::path(::testing::TempDir()) /
               ("sherpa_real_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<const Library> load(Library::User user) {
        auto lib = Library::load(TALVO_REAL_SHERPA, user);
        if (!lib) throw std::runtime_error(lib.error().display());
        return *lib;
    }

    // Bytes that are no ONNX model.
    std::string garbage(const std::string& name) {
        std::mt19937 gen(7);
        std::ofstream out(dir_ / name, std::ios::binary);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(gen()));
        return (dir_ / name).string();
    }

    std::string tokens() {
        std::ofstream(dir_ / "tokens.txt") << "<blk> 0\n<sos/eos> 1\na 2\nb 3\n";
        return (dir_ / "tokens.txt").string();
    }

    fs::path dir_;
};

TEST_F(SherpaReal, LoadsThePinnedVersion) {
    EXPECT_EQ(load(Library::User::Stt)->version(), "1.13.8");
}

TEST_F(SherpaReal, GarbageModelFilesAreErrorsNotCrashes) {
    const auto lib = load(Library::User::Stt);
    const std::string model = garbage("model.onnx"), encoder = garbage("encoder.onnx"),
                      decoder = garbage("decoder.onnx"), tok = tokens();
    const std::string zh = "zh", en = "en";
    for (const auto& config : {sense_voice_config(model, tok, zh), whisper_config(encoder, decoder, tok, en)}) {
        const auto r = lib->create_recognizer(config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Stt);
        EXPECT_EQ(r.error().detail().rfind("The speech library failed: ", 0), 0u) << r.error().detail();
    }
    const auto d = load(Library::User::Vad)->create_detector(
        silero_vad_config(model, 0.35f, 800, 100, 512, 16000), kVadBufferSeconds);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), AppError::Kind::Vad);
    EXPECT_EQ(d.error().detail().rfind("The speech library failed: ", 0), 0u) << d.error().detail();
}

TEST_F(SherpaReal, AMissingModelFileIsAnError) {
    const std::string missing = (dir_ / "model.onnx").string(), tok = tokens(), zh = "zh";
    const auto r = load(Library::User::Stt)->create_recognizer(sense_voice_config(missing, tok, zh));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "STT error: Model file not found: " + missing);
}

TEST_F(SherpaReal, ARecordWithoutAModelIsAnErrorNotTheEndOfTheProcess) {
    // The library itself would exit(255) on this record.
    const std::string none, tok = tokens(), zh = "zh", en = "en";
    for (const auto& config : {sense_voice_config(none, tok, zh), whisper_config(none, none, tok, en)}) {
        const auto r = load(Library::User::Stt)->create_recognizer(config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "STT error: No recognition model given");
    }
}

TEST_F(SherpaReal, TheSileroDetectorLoadsAndTakesFramesAgainAfterAReload) {
    ASSERT_TRUE(fs::exists(TALVO_SILERO_VAD_MODEL)) << "run scripts/setup.sh";
    const std::string model = TALVO_SILERO_VAD_MODEL;
    // One second of silence, then of a quiet hum, in 512-sample frames.
    std::vector<float> audio(32000, 0.0f);
    for (std::size_t i = 16000; i < audio.size(); ++i) {
        audio[i] = 0.01f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 16000.0f);
    }
    // Twice, with the library dropped in between: unloading and loading
    // again must leave it usable.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto d = load(Library::User::Vad)->create_detector(
            silero_vad_config(model, 0.35f, 800, 100, 512, 16000), kVadBufferSeconds);
        ASSERT_TRUE(d) << d.error().display();
        for (std::size_t at = 0; at < audio.size(); at += 512) {
            ASSERT_TRUE(d->accept_waveform(std::span(audio).subspan(at, 512)));
        }
    }
}

}  // namespace
}  // namespace talvo::sherpa
