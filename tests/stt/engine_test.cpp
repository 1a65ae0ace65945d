// The local recognizer over a fake speech library of our own: the record the
// engine hands the library, how segments are cut into chunks, the text made
// of the answers, and the failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/json_codec.hpp"
#include "fake_sherpa/fake_library.hpp"
#include "base/logging.hpp"
#include "sherpa_fields.hpp"
#include "stt/engine.hpp"
#include "stt/sherpa_config.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;
using sherpa::testing::FakeLibrary;

// The value of one member in the fake's description of a record.
std::string member(const std::string& description, const std::string& name) {
    std::istringstream lines(description);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "<absent>";
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

std::vector<std::string> messages(const log::ScopedCapture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level && r.target == "talvo_lib::stt::engine") out.push_back(r.message);
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class EngineFake : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("stt_engine_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        model_ = file("model.onnx");
        tokens_ = file("tokens.txt");
        encoder_ = file("medium-encoder.onnx");
        decoder_ = file("medium-decoder.onnx");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name) {
        std::ofstream(dir_ / name) << "bytes";
        return (dir_ / name).string();
    }

    SttEngineConfig sense_voice(std::string language = "auto") const {
        SttEngineConfig c;
        c.language = std::move(language);
        c.model_path = model_;
        c.tokens_path = tokens_;
        c.library_file = fake_.path();
        return c;
    }
    SttEngineConfig whisper(std::string language = "auto") const {
        SttEngineConfig c;
        c.model_id = "whisper-medium";
        c.language = std::move(language);
        c.encoder_path = encoder_;
        c.decoder_path = decoder_;
        c.tokens_path = tokens_;
        c.library_file = fake_.path();
        return c;
    }

    static std::shared_ptr<SttEngine> create(const SttEngineConfig& config) {
        auto engine = SttEngine::create(config);
        if (!engine) throw std::runtime_error(engine.error().display());
        return *engine;
    }

    std::vector<std::string> accepted() const { return lines_starting(fake_.calls(), "AcceptWaveformOffline"); }

    FakeLibrary fake_{TALVO_FAKE_SHERPA};
    fs::path dir_;
    std::string model_, tokens_, encoder_, decoder_;
};

TEST_F(EngineFake, TheLibraryReceivesTheRecordOfTheChosenModelWithARecognizerLanguageCode) {
    struct Row {
        bool whisper;
        std::string configured;
        std::string code;  // the engine's language
        std::string sent;  // the record's language member
    };
    const Row rows[] = {
        {false, "zh-CN", "zh", "\"zh\""},
        {false, "fr-FR", "auto", "\"auto\""},
        {false, "auto", "auto", "\"auto\""},
        // The library ends the process on a Whisper language it does not
        // know, so Whisper gets the reduced code too; "auto" is the empty
        // text, which makes it detect the language.
        {true, "zh-CN", "zh", "\"zh\""},
        {true, "EN_us", "en", "\"en\""},
        {true, "auto", "auto", "\"\""},
        {true, "de", "auto", "\"\""},
        // Whisper has no Cantonese: the library would end the process at
        // the first decode, so it detects the language instead.
        {true, "yue", "auto", "\"\""},
        {true, "yue-HK", "auto", "\"\""},
        {false, "yue", "yue", "\"yue\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.whisper ? "whisper " : "sense voice ") + row.configured);
        fake_.reset();
        const auto engine = create(row.whisper ? whisper(row.configured) : sense_voice(row.configured));
        EXPECT_EQ(engine->backend(), row.whisper ? SttEngine::Backend::Whisper : SttEngine::Backend::SenseVoice);
        EXPECT_EQ(engine->language(), row.code);
        const std::string expected =
            row.whisper ? sherpa::testing::describe(sherpa::whisper_config(encoder_, decoder_, tokens_, row.code))
                        : sherpa::testing::describe(sherpa::sense_voice_config(model_, tokens_, row.code));
        EXPECT_EQ(fake_.recognizer_config(), expected);
        EXPECT_EQ(member(fake_.recognizer_config(),
                         row.whisper ? "model_config.whisper.language" : "model_config.sense_voice.language"),
                  row.sent);
    }
}

TEST_F(EngineFake, SegmentsAreCutIntoChunksOfAtMostTenSeconds) {
    struct Row {
        const char* name;
        bool whisper;
        std::size_t samples;
        std::vector<std::string> accepted;
        std::vector<std::string> info;   // must be among the INFO records
        std::vector<std::string> debug;  // must be among the DEBUG records
        bool splits;
    };
    const Row rows[] = {
        {"sense voice 10 s: 0.3 s of silence in front makes a second chunk of 4800",
         false, 160000,
         {"AcceptWaveformOffline rate=16000 n=160000 first=0 last=1",
          "AcceptWaveformOffline rate=16000 n=4800 first=1 last=1"},
         {"SttEngine: 160000 samples (10.0s) at 16000Hz", "SttEngine: splitting 10.0s audio into 2 chunks of max 10s"},
         {"SttEngine: chunk 1/2 (10.0s, 160000 samples)", "SttEngine: chunk 2/2 (0.3s, 4800 samples)"},
         true},
        {"whisper 10 s: one chunk, no padding", true, 160000,
         {"AcceptWaveformOffline rate=16000 n=160000 first=1 last=1"},
         {"SttEngine: 160000 samples (10.0s) at 16000Hz"},
         {"SttEngine: chunk 1/1 (10.0s, 160000 samples)"},
         false},
        {"whisper 10.05 s: the 0.05 s remainder is skipped", true, 160800,
         {"AcceptWaveformOffline rate=16000 n=160000 first=1 last=1"},
         {"SttEngine: splitting 10.1s audio into 2 chunks of max 10s"},
         {"SttEngine: skipping tiny chunk 2/2 (0.05s)"},
         true},
        {"0.29 s is too short to recognise", false, 4640, {}, {}, {"SttEngine: skipping 0.29s segment (too short, min 0.3s)"},
         false},
        {"0.3 s is recognised", false, 4800, {"AcceptWaveformOffline rate=16000 n=9600 first=0 last=1"}, {}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto engine = create(row.whisper ? whisper() : sense_voice());
        fake_.reset();
        log::ScopedCapture capture;
        const auto text = engine->transcribe(std::vector<float>(row.samples, 1.0f), 16000);
        ASSERT_FALSE(text.failure) << text.failure->display();
        EXPECT_EQ(accepted(), row.accepted);
        const auto info = messages(capture, log::Level::Info);
        const auto debug = messages(capture, log::Level::Debug);
        for (const auto& m : row.info) EXPECT_TRUE(contains(info, m)) << m;
        for (const auto& m : row.debug) EXPECT_TRUE(contains(debug, m)) << m;
        bool split_logged = false;
        for (const auto& m : info) split_logged |= m.rfind("SttEngine: splitting", 0) == 0;
        EXPECT_EQ(split_logged, row.splits);
    }
}

TEST_F(EngineFake, ChunkTextsAreTrimmedAndTheNonEmptyOnesJoinedWithOneSpace) {
    const auto engine = create(sense_voice());
    fake_.push_text(" \t你好\xE3\x80\x80");  // ideographic space at the end
    fake_.push_text("\xC2\xA0\n");           // nothing but space
    fake_.push_text("world\xE2\x80\xA8");   // line separator
    log::ScopedCapture capture;
    // 25 s: three chunks after the SenseVoice padding.
    const auto text = engine->transcribe(std::vector<float>(400000, 0.5f), 16000);
    ASSERT_FALSE(text.failure) << text.failure->display();
    EXPECT_EQ(text.text, "你好 world");
    EXPECT_EQ(accepted().size(), 3u);
    // What was said reaches the log only when tracing; its length otherwise.
    EXPECT_TRUE(contains(messages(capture, log::Level::Info), "SttEngine: transcript (8 chars)"));
    EXPECT_TRUE(contains(messages(capture, log::Level::Debug), "SttEngine: chunk 1/3 result: 2 chars"));
    EXPECT_TRUE(contains(messages(capture, log::Level::Debug), "SttEngine: chunk 2/3 result: 0 chars"));
    EXPECT_TRUE(contains(messages(capture, log::Level::Trace), "SttEngine: transcript=你好 world"));
    EXPECT_TRUE(contains(messages(capture, log::Level::Trace), "SttEngine: chunk 3/3 result: world"));
    for (const auto level : {log::Level::Info, log::Level::Debug}) {
        for (const auto& m : messages(capture, level)) {
            EXPECT_EQ(m.find("你好"), std::string::npos) << m;
            EXPECT_EQ(m.find("world"), std::string::npos) << m;
        }
    }
}

TEST_F(EngineFake, WithoutItsModelFileTheEngineIsAStubThatRecognisesNothing) {
    struct Row {
        SttEngineConfig config;
        std::string language;
        std::string record;
    };
    SttEngineConfig sense = sense_voice("zh-CN");
    sense.model_path.clear();
    SttEngineConfig whisp = whisper("zh-CN");
    whisp.encoder_path.clear();
    const Row rows[] = {
        {sense, "zh", "STT engine initialized in stub mode (no model_path), model_id=sensevoice-small"},
        {whisp, "zh-CN", "STT engine initialized in stub mode (no encoder_path), model_id=whisper-medium"},
    };
    for (Row row : rows) {
        SCOPED_TRACE(row.record);
        row.config.library_file = dir_ / "no-library.so";  // a stub never loads it
        log::ScopedCapture create_capture;
        const auto engine = create(row.config);
        EXPECT_TRUE(contains(messages(create_capture, log::Level::Info), row.record));
        EXPECT_EQ(engine->backend(), SttEngine::Backend::Stub);
        EXPECT_EQ(engine->language(), row.language);

        log::ScopedCapture capture;
        const auto text = engine->transcribe(std::vector<float>(48000, 0.5f), 16000);
        EXPECT_FALSE(text.failure);
        EXPECT_EQ(text.text, "");
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_EQ(fake_.calls(), "");
}

TEST_F(EngineFake, CreationFailuresAreSttErrorsWithTheirTexts) {
    struct Row {
        const char* name;
        SttEngineConfig config;
        const char* null_from;  // the fake answers NULL here
        std::string display;
    };
    SttEngineConfig no_decoder = whisper();
    no_decoder.decoder_path.clear();
    SttEngineConfig no_whisper_tokens = whisper();
    no_whisper_tokens.tokens_path.clear();
    SttEngineConfig no_tokens = sense_voice();
    no_tokens.tokens_path.clear();
    SttEngineConfig no_library = sense_voice();
    no_library.library_file = dir_ / "absent.so";
    const Row rows[] = {
        {"whisper without decoder", no_decoder, nullptr,
         "STT error: decoder_path and tokens_path are required for Whisper models"},
        {"whisper without tokens", no_whisper_tokens, nullptr,
         "STT error: decoder_path and tokens_path are required for Whisper models"},
        {"sense voice without tokens", no_tokens, nullptr, "STT error: tokens_path is required when model_path is set"},
        {"sense voice refused", sense_voice(), "CreateOfflineRecognizer",
         "STT error: Failed to create SenseVoice recognizer: Failed to create recognizer"},
        {"whisper refused", whisper(), "CreateOfflineRecognizer",
         "STT error: Failed to create Whisper recognizer: Failed to create recognizer"},
        {"no library", no_library, nullptr,
         "STT error: Failed to create SenseVoice recognizer: Speech library not found: " +
             (dir_ / "absent.so").string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake_.reset();
        if (row.null_from) fake_.return_null(row.null_from);
        const auto engine = SttEngine::create(row.config);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().display(), row.display);
        EXPECT_EQ(fake_.live_handles(), 0);
    }
}

// A long dictation whose third chunk fails keeps what the first two said.
TEST_F(EngineFake, AFailedChunkEndsTheTranscriptionAndKeepsTheChunksBeforeIt) {
    struct Row {
        const char* name;
        bool throws;  // else the library answers no result
        std::string display;
    };
    const Row rows[] = {
        {"the library throws", true, "STT error: The speech library failed: scripted failure in GetOfflineStreamResult"},
        {"the library answers no result", false, "STT error: The speech library returned no result"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto engine = create(sense_voice());
        fake_.reset();
        fake_.push_text("第一段");
        fake_.push_text("第二段");
        fake_.fail_from("GetOfflineStreamResult", 3, row.throws);
        // 35 s: four chunks after the SenseVoice padding.
        const auto text = engine->transcribe(std::vector<float>(16000 * 35, 0.5f), 16000);
        ASSERT_TRUE(text.failure);
        EXPECT_EQ(text.failure->display().rfind(row.display, 0), 0u) << text.failure->display();
        EXPECT_EQ(text.text, "第一段 第二段");
        EXPECT_EQ(accepted().size(), 3u);  // the fourth chunk is not recognised
    }
}

TEST_F(EngineFake, ConcurrentTranscriptionsNeverInterleaveRecognizerCalls) {
    const auto engine = create(sense_voice());
    fake_.reset();
    fake_.set_decode_micros(2000);
    const std::vector<float> segment(16000 * 40, 0.25f);  // five chunks each
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { ASSERT_FALSE(engine->transcribe(segment, 16000).failure); });
    }
    for (auto& t : threads) t.join();

    // Every recognition is the same run of six calls, never mixed with another.
    const std::vector<std::string> one = {"CreateOfflineStream", "AcceptWaveformOffline", "DecodeOfflineStream",
                                          "GetOfflineStreamResult", "DestroyOfflineRecognizerResult",
                                          "DestroyOfflineStream"};
    std::istringstream lines(fake_.calls());
    std::size_t at = 0, runs = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind(one[at], 0), 0u) << "call " << line << " where " << one[at] << " belongs";
        at = (at + 1) % one.size();
        runs += at == 0;
    }
    EXPECT_EQ(runs, 4u * 5u);
}

TEST_F(EngineFake, TheRecognizerIsDestroyedWithTheLastReference) {
    auto engine = create(sense_voice());
    auto shared = engine;
    EXPECT_EQ(fake_.live_handles(), 1);
    engine.reset();
    EXPECT_EQ(fake_.live_handles(), 1);
    shared.reset();
    EXPECT_EQ(fake_.live_handles(), 0);
}

TEST(SttLanguage, TagsReduceToARecognizerCode) {
    struct Row {
        std::string tag, code;
    };
    const Row rows[] = {
        // valid codes, any case, with or without a region
        {"zh-CN", "zh"}, {"zh_TW", "zh"}, {"ZH", "zh"}, {"JA-jp", "ja"}, {"yue-HK", "yue"},
        {"en_US", "en"}, {"ko", "ko"}, {"auto", "auto"}, {"AUTO-x", "auto"},
        // the Kelvin sign lower-cases to "k"
        {"\xE2\x84\xAAo", "ko"},
        // anything else
        {"de", "auto"}, {"fr-FR", "auto"}, {"", "auto"}, {"-zh", "auto"}, {"zho", "auto"}, {" zh", "auto"},
        {"\xC5\xBD" "h", "auto"},
    };
    for (const Row& row : rows) EXPECT_EQ(normalize_stt_language(row.tag), row.code) << row.tag;
}

TEST(SttLanguage, AModelIsHandedOnlyALanguageItHas) {
    struct Row {
        std::string model;
        std::string tag;
        std::string code;
    };
    const Row rows[] = {
        {"whisper-medium", "yue", "auto"}, {"whisper-medium", "zh-CN", "zh"}, {"whisper-medium", "ko", "ko"},
        {"sensevoice-small", "yue", "yue"}, {"sensevoice-small", "fr", "auto"},
    };
    for (const Row& row : rows) EXPECT_EQ(recognizer_language(row.model, row.tag), row.code) << row.model << " " << row.tag;
    const auto whisper = model_languages("whisper-medium");
    EXPECT_EQ(std::find(whisper.begin(), whisper.end(), "yue"), whisper.end());
}

TEST(SttModelKind, OnlyAnIdentifierBeginningWithLowerCaseWhisperSelectsWhisper) {
    EXPECT_TRUE(is_whisper_model("whisper"));
    EXPECT_TRUE(is_whisper_model("whisper-medium"));
    EXPECT_FALSE(is_whisper_model("whispe"));
    EXPECT_FALSE(is_whisper_model("Whisper-medium"));
    EXPECT_FALSE(is_whisper_model("sensevoice-small"));
}

TEST(TranscriptChunkJson, KeysAreSnakeCaseInDeclarationOrder) {
    const TranscriptChunk chunk{.text = "你好 \"x\"", .segment_id = 3, .is_final = true, .duration_ms = 12345};
    EXPECT_EQ(json::to_text(chunk), R"({"text":"你好 \"x\"","segment_id":3,"is_final":true,"duration_ms":12345})");
    auto back = json::from_text<TranscriptChunk>(json::to_text(chunk));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, chunk);
}

}  // namespace
}  // namespace talvo::stt
