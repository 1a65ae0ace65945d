// What a start prepares before the pipeline runs: the recognizer settings
// for the cloud and the local path, the voice-activity settings, the model
// file look-up, and the reading of the front end's options.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/logging.hpp"
#include "config/credential_store.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "session/start.hpp"
#include "stt/volc_protocol.hpp"

namespace talvo::session {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "talvo-session-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

DictionaryWord word(std::string text) { return DictionaryWord{"id-" + text, text, "manual", std::nullopt, 0}; }

ServiceOrigins test_origins() { return {"https://relay.test", "wss://relay.test", "wss://volc.test"}; }

struct Fixture {
    std::shared_ptr<platform::credentials::MemoryFacility> facility =
        std::make_shared<platform::credentials::MemoryFacility>();
    CredentialStore credentials{facility};
    TempDir dir;

    AppConfig cloud(bool builtin) {
        AppConfig c = default_app_config();
        c.stt.provider = "volc";
        c.stt.language = "zh-CN";
        c.volc_asr.enabled = true;
        c.volc_asr.use_builtin = builtin;
        c.volc_asr.app_id = "app-1";
        c.volc_asr.access_token = "token-1";
        c.volc_asr.resource_id = "res.custom";
        return c;
    }
};

const log::CapturedRecord* find(const std::vector<log::CapturedRecord>& records, std::string_view message) {
    for (const auto& r : records) {
        if (r.message == message) return &r;
    }
    return nullptr;
}

TEST(BuildSttConfig, TheCloudRecognizerGetsEveryDictionaryWordAndTheDirectEndpoint) {
    Fixture f;
    AppConfig c = f.cloud(false);
    for (const char* t : {"一", "二", "三", "四", "五", "六"}) c.dictionary.words.push_back(word(t));
    log::ScopedCapture capture;
    const SessionSttConfig out = build_stt_config(c, f.dir.path(), f.credentials, test_origins());

    ASSERT_TRUE(out.volc);
    EXPECT_FALSE(out.volc_unresolved);
    EXPECT_EQ(out.volc->endpoint, "wss://volc.test/api/v3/sauc/bigmodel_nostream");
    EXPECT_EQ(out.volc->app_id, "app-1");
    EXPECT_EQ(out.volc->access_token, "token-1");
    EXPECT_EQ(out.volc->resource_id, "res.custom");
    EXPECT_FALSE(out.volc->bearer_token);
    EXPECT_EQ(out.volc->language, "zh-CN");
    EXPECT_THAT(out.volc->hotwords, ElementsAre("一", "二", "三", "四", "五", "六"));
    EXPECT_EQ(out.engine.model_id, "sensevoice-small");
    EXPECT_EQ(out.engine.language, "auto");
    EXPECT_EQ(out.engine.model_path, "");

    const auto records = capture.records();
    const auto* built = find(records, "Building Volc STT config with dictionary hotwords");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->level, log::Level::Info);
    EXPECT_THAT(built->fields,
                ElementsAre(Pair("hotword_count", "6"), Pair("language", "zh-CN"), Pair("resource_id", "res.custom")));
    // The words themselves only at trace.
    const auto* words = find(records, "Volc STT hotwords");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->level, log::Level::Trace);
    EXPECT_THAT(words->fields, ElementsAre(Pair("hotword_preview", "一、二、三、四、五")));
    for (const auto& r : records) {
        if (r.level == log::Level::Trace) continue;
        for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find("一"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("一"), std::string::npos) << r.message;
    }
}

// Thousands of words would make the start request one the service refuses:
// the most used go, while the hotword context keeps within its limit.
TEST(BuildSttConfig, AThousandsOfWordsDictionaryGivesTheCloudRecognizerItsMostUsedWithinTheLimit) {
    Fixture f;
    AppConfig c = f.cloud(false);
    for (std::uint32_t i = 0; i < 5000; ++i) {
        DictionaryWord w = word("热词" + std::to_string(i));
        w.frequency = (i * 7919) % 5000;
        c.dictionary.words.push_back(std::move(w));
    }
    log::ScopedCapture capture;
    const SessionSttConfig out = build_stt_config(c, f.dir.path(), f.credentials, test_origins());
    ASSERT_TRUE(out.volc);
    const auto& sent = out.volc->hotwords;
    ASSERT_FALSE(sent.empty());
    ASSERT_LT(sent.size(), c.dictionary.words.size());

    const json::Value request = stt::volc_full_client_request(*out.volc, 16000);
    EXPECT_LE(request["request"]["corpus"]["context"].get<std::string>().size(), stt::kVolcHotwordContextBytes);
    // Most used first: the sent words follow the frequencies in order, and a
    // word left out is one that no longer fits.
    std::vector<const DictionaryWord*> ranked;
    for (const auto& w : c.dictionary.words) ranked.push_back(&w);
    std::stable_sort(ranked.begin(), ranked.end(), [](auto* a, auto* b) { return a->frequency > b->frequency; });
    const std::size_t context = request["request"]["corpus"]["context"].get<std::string>().size();
    std::size_t next = 0;
    for (const DictionaryWord* w : ranked) {
        if (next < sent.size() && sent[next] == w->text) {
            ++next;
            continue;
        }
        EXPECT_GT(context + std::string(R"(,{"word":""})").size() + w->text.size(), stt::kVolcHotwordContextBytes)
            << w->text;
    }
    EXPECT_EQ(next, sent.size()) << "sent in frequency order";

    const auto records = capture.records();
    const auto* built = find(records, "Building Volc STT config with dictionary hotwords");
    ASSERT_TRUE(built);
    EXPECT_THAT(built->fields[0], Pair("hotword_count", std::to_string(sent.size())));
}

// An endpoint that cannot be resolved is the dictation's reason to fail: no
// address is made up for a connection that could only be refused.
TEST(BuildSttConfig, AnEndpointThatCannotBeResolvedIsKeptAsTheReason) {
    Fixture f;  // the relay is chosen, but no one is signed in
    log::ScopedCapture capture;
    const SessionSttConfig out = build_stt_config(f.cloud(true), f.dir.path(), f.credentials, test_origins());

    ASSERT_TRUE(out.volc_unresolved);
    EXPECT_EQ(out.volc_unresolved->display(), "Auth error: 请先登录 kavrund 账号以使用语音识别");
    ASSERT_TRUE(out.volc);
    EXPECT_EQ(out.volc->endpoint, "");
    EXPECT_FALSE(out.volc->bearer_token);
    EXPECT_TRUE(out.volc->hotwords.empty());

    const auto records = capture.records();
    const auto* built = find(records, "Building Volc STT config with dictionary hotwords");
    ASSERT_TRUE(built);
    EXPECT_THAT(built->fields[0], Pair("hotword_count", "0"));
    const auto* words = find(records, "Volc STT hotwords");
    ASSERT_TRUE(words);
    EXPECT_THAT(words->fields, ElementsAre(Pair("hotword_preview", "")));
    bool warned = false;
    for (const auto& r : records) {
        warned = warned || (r.level == log::Level::Warn &&
                            r.message.rfind("Volc ASR endpoint 解析失败（连接会失败）: Auth error: ", 0) == 0);
    }
    EXPECT_TRUE(warned);
}

// Without a keyring the user's own App ID and Access Token still reach the
// direct endpoint; the relay's reason is the keyring's failure.
TEST(BuildSttConfig, AKeyringThatCannotBeReadStopsOnlyTheRelay) {
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "own keys");
        Fixture f;
        f.facility->fail(platform::credentials::MemoryFacility::Op::Read, "no keyring");
        const SessionSttConfig out = build_stt_config(f.cloud(relay), f.dir.path(), f.credentials, test_origins());
        ASSERT_TRUE(out.volc);
        if (relay) {
            ASSERT_TRUE(out.volc_unresolved);
            EXPECT_EQ(out.volc_unresolved->display(), "Config error: Failed to read keychain: no keyring");
            EXPECT_EQ(out.volc->endpoint, "");
        } else {
            EXPECT_FALSE(out.volc_unresolved) << out.volc_unresolved->display();
            EXPECT_EQ(out.volc->endpoint, "wss://volc.test/api/v3/sauc/bigmodel_nostream");
            EXPECT_EQ(out.volc->app_id, "app-1");
            EXPECT_EQ(out.volc->access_token, "token-1");
            EXPECT_FALSE(out.volc->bearer_token);
        }
    }
}

TEST(BuildSttConfig, TheLocalRecognizerUsesTheInstalledModelsFiles) {
    struct Row {
        const char* name;
        const char* provider;
        bool volc_enabled;
        const char* model_id;
        std::vector<std::string> files;  // in the model's installed folder
        const char* want_model;
        bool want_sense_voice_paths;
        bool want_whisper_paths;
    } rows[] = {
        {"empty id means SenseVoice", "local", true, "", {"model.onnx", "tokens.txt"}, "sensevoice-small", true, false},
        {"cloud switched off", "volc", false, "sensevoice-small", {"model.onnx", "tokens.txt"}, "sensevoice-small",
         true, false},
        {"not installed", "local", true, "sensevoice-small", {"model.onnx"}, "sensevoice-small", false, false},
        {"whisper with its three files", "local", true, "whisper-medium",
         {"medium-encoder.int8.onnx", "medium-decoder.int8.onnx", "medium-tokens.txt"}, "whisper-medium", false, true},
        {"whisper lacking a decoder", "local", true, "whisper-medium",
         {"medium-encoder.int8.onnx", "medium-tokens.txt"}, "whisper-medium", false, false},
        {"an unknown model", "local", true, "tiny", {"model.onnx", "tokens.txt"}, "tiny", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        const std::string folder = std::string(row.model_id).rfind("whisper", 0) == 0
                                       ? "sherpa-onnx-whisper-medium"
                                       : "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
        const fs::path installed = f.dir.path() / "models" / folder;
        for (const auto& file : row.files) write(installed / file, "x");
        AppConfig c = default_app_config();
        c.stt.provider = row.provider;
        c.volc_asr.enabled = row.volc_enabled;
        c.stt.model_id = row.model_id;
        c.stt.language = "zh-CN";

        const SessionSttConfig out = build_stt_config(c, f.dir.path(), f.credentials, test_origins());
        EXPECT_FALSE(out.volc);
        EXPECT_EQ(out.engine.model_id, row.want_model);
        EXPECT_EQ(out.engine.language, "zh-CN");
        EXPECT_EQ(out.engine.model_path, row.want_sense_voice_paths ? (installed / "model.onnx").string() : "");
        if (row.want_whisper_paths) {
            EXPECT_EQ(out.engine.encoder_path, (installed / "medium-encoder.int8.onnx").string());
            EXPECT_EQ(out.engine.decoder_path, (installed / "medium-decoder.int8.onnx").string());
            EXPECT_EQ(out.engine.tokens_path, (installed / "medium-tokens.txt").string());
        } else {
            EXPECT_EQ(out.engine.encoder_path, "");
            EXPECT_EQ(out.engine.decoder_path, "");
            EXPECT_EQ(out.engine.tokens_path,
                      row.want_sense_voice_paths ? (installed / "tokens.txt").string() : "");
        }
    }
}

TEST(FindModelFile, AnswersTheFirstNameHoldingThePatternOrNothing) {
    TempDir dir;
    write(dir.path() / "tiny-encoder.onnx", "x");
    EXPECT_EQ(find_model_file(dir.path(), "encoder"), dir.path() / "tiny-encoder.onnx");
    EXPECT_EQ(find_model_file(dir.path(), "enc"), dir.path() / "tiny-encoder.onnx");
    EXPECT_FALSE(find_model_file(dir.path(), "decoder"));
    EXPECT_FALSE(find_model_file(dir.path() / "missing", "encoder"));
}

TEST(VadModelPath, NamesTheSileroModelOnlyWhenItIsInstalled) {
    TempDir dir;
    vad::VadConfig none = vad_model_path(dir.path());
    EXPECT_EQ(none.model_path, "");
    EXPECT_FLOAT_EQ(none.threshold, 0.35f);
    EXPECT_EQ(none.min_silence_ms, 800u);
    EXPECT_EQ(none.min_speech_ms, 100u);
    EXPECT_EQ(none.sample_rate, 16000u);
    EXPECT_EQ(none.window_size, 512u);

    // A file of the wrong size or digest is not the model.
    write(dir.path() / "models" / "silero_vad.onnx", "not the model");
    EXPECT_EQ(vad_model_path(dir.path()).model_path, "");

    fs::copy_file(TALVO_SILERO_VAD_MODEL, dir.path() / "models" / "silero_vad.onnx",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(vad_model_path(dir.path()).model_path, (dir.path() / "models" / "silero_vad.onnx").string());
}

TEST(SessionConfigReading, TwoKeysAreRequiredAndTheModeIsOneOfTwoNames) {
    struct Row {
        const char* json;
        std::optional<SessionConfig> want;  // none: refused with `error`
        const char* error;
    } rows[] = {
        {R"({"mode":"toggle","enablePolish":true})", SessionConfig{SessionMode::Toggle, true, false, false}, ""},
        {R"({"mode":"push_to_talk","enablePolish":false,"enableTranslation":true,"enableChat":true,"x":1})",
         SessionConfig{SessionMode::PushToTalk, false, true, true}, ""},
        {R"(["toggle",true,false,true])", SessionConfig{SessionMode::Toggle, true, false, true}, ""},
        {R"({"mode":"toggle"})", std::nullopt, "missing field `enablePolish`"},
        {R"({"enablePolish":true})", std::nullopt, "missing field `mode`"},
        {R"({"mode":"dictation","enablePolish":true})", std::nullopt, "unknown variant `dictation`"},
        {R"({"mode":"toggle","enablePolish":true,"enablePolish":false})", std::nullopt, "duplicate field `enablePolish`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto read = json::from_text<SessionConfig>(row.json);
        if (row.want) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(*read, *row.want);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().display().find(row.error), std::string::npos) << read.error().display();
        }
    }
}

}  // namespace
}  // namespace talvo::session
