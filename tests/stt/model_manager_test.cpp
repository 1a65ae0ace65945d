// The models folder: the catalogue, which installations count as installed,
// and deletion, which never reaches outside the folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/json_codec.hpp"
#include "stt/model_manager.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSenseVoiceFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
constexpr const char* kWhisperFolder = "sherpa-onnx-whisper-medium";

void write(const fs::path& file, const std::string& content = "bytes") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

class ModelsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("stt_models_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        models_ = root_ / "app" / "models";
        fs::create_directories(models_);
    }
    void TearDown() override { fs::remove_all(root_); }

public:
    void sense_voice() {
        write(models_ / kSenseVoiceFolder / "model.onnx");
        write(models_ / kSenseVoiceFolder / "tokens.txt");
    }
    void whisper() {
        for (const char* f : {"medium-encoder.onnx", "medium-encoder.int8.onnx", "medium-decoder.onnx",
                              "medium-decoder.int8.onnx", "medium-tokens.txt"}) {
            write(models_ / kWhisperFolder / f);
        }
        fs::create_directories(models_ / kWhisperFolder / "test_wavs");
    }
    void silero() { fs::copy_file(TALVO_SILERO_VAD_MODEL, models_ / "silero_vad.onnx"); }

protected:
    fs::path root_, models_;
};

TEST_F(ModelsFolder, TheCatalogueIsTwoEntriesInFixedOrderAsJson) {
    sense_voice();
    silero();
    const std::string expected =
        R"([{"id":"sensevoice-small","name":"SenseVoice Small",)"
        R"("description":"阿里达摩院开源语音识别模型，轻量快速，适合实时转写","size":234000000,)"
        R"("languages":["zh","en","ja","ko","yue"],"downloaded":true},)"
        R"({"id":"whisper-medium","name":"Whisper Medium",)"
        R"("description":"OpenAI 开源语音识别模型，精度更高但体积大、速度慢","size":1932000000,)"
        R"("languages":["zh","en","ja","ko"],"downloaded":false}])";
    EXPECT_EQ(json::to_text(list_models(models_)), expected);
    EXPECT_EQ(json::to_text(list_models_in_app_dir(root_ / "app")), expected);
}

TEST_F(ModelsFolder, AMissingModelsFolderListsNothingInstalledAndIsNotCreated) {
    const fs::path absent = root_ / "nowhere" / "models";
    const auto models = list_models(absent);
    ASSERT_EQ(models.size(), 2u);
    EXPECT_FALSE(models[0].downloaded);
    EXPECT_FALSE(models[1].downloaded);
    EXPECT_FALSE(model_path(absent, kSileroVadId));
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(ModelsFolder, AModelIsInstalledOnlyWhenEveryExpectedFileIsComplete) {
    struct Row {
        const char* name;
        std::function<void(ModelsFolder&)> make;
        std::string_view id;
        bool installed;
    };
    const fs::path& m = models_;
    const Row rows[] = {
        // complete
        {"sense voice folder with both files", [](ModelsFolder& t) { t.sense_voice(); }, kSenseVoiceSmallId, true},
        {"whisper folder with its files", [](ModelsFolder& t) { t.whisper(); }, kWhisperMediumId, true},
        {"the Silero model we ship", [](ModelsFolder& t) { t.silero(); }, kSileroVadId, true},
        {"the Silero model through a link",
         [&](ModelsFolder&) { fs::create_symlink(TALVO_SILERO_VAD_MODEL, m / "silero_vad.onnx"); }, kSileroVadId,
         true},
        // incomplete or wrong
        {"empty sense voice folder", [&](ModelsFolder&) { fs::create_directories(m / kSenseVoiceFolder); },
         kSenseVoiceSmallId, false},
        {"sense voice without tokens", [&](ModelsFolder&) { write(m / kSenseVoiceFolder / "model.onnx"); },
         kSenseVoiceSmallId, false},
        {"sense voice model cut to nothing",
         [&](ModelsFolder& t) {
             t.sense_voice();
             write(m / kSenseVoiceFolder / "model.onnx", "");
         },
         kSenseVoiceSmallId, false},
        {"sense voice model is a folder",
         [&](ModelsFolder& t) {
             t.sense_voice();
             fs::remove(m / kSenseVoiceFolder / "model.onnx");
             fs::create_directories(m / kSenseVoiceFolder / "model.onnx");
         },
         kSenseVoiceSmallId, false},
        {"a file where the whisper folder belongs", [&](ModelsFolder&) { write(m / kWhisperFolder); },
         kWhisperMediumId, false},
        {"whisper without a decoder",
         [&](ModelsFolder& t) {
             t.whisper();
             fs::remove(m / kWhisperFolder / "medium-decoder.onnx");
             fs::remove(m / kWhisperFolder / "medium-decoder.int8.onnx");
         },
         kWhisperMediumId, false},
        {"whisper with one encoder cut to nothing",
         [&](ModelsFolder& t) {
             t.whisper();
             write(m / kWhisperFolder / "medium-encoder.int8.onnx", "");
         },
         kWhisperMediumId, false},
        {"Silero cut short",
         [&](ModelsFolder& t) {
             t.silero();
             fs::resize_file(m / "silero_vad.onnx", 1000000);
         },
         kSileroVadId, false},
        {"another file of the Silero model's size",
         [&](ModelsFolder&) { write(m / "silero_vad.onnx", std::string(2327524, 'x')); }, kSileroVadId, false},
        {"a folder named as the Silero file", [&](ModelsFolder&) { fs::create_directories(m / "silero_vad.onnx"); },
         kSileroVadId, false},
        // identifiers are exact
        {"identifier in other letter case", [](ModelsFolder& t) { t.sense_voice(); }, "SenseVoice-Small", false},
        {"identifier with space", [](ModelsFolder& t) { t.sense_voice(); }, "sensevoice-small ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(models_);
        fs::create_directories(models_);
        row.make(*this);
        const auto path = model_path(models_, row.id);
        EXPECT_EQ(path.has_value(), row.installed);
        if (path) {
            EXPECT_EQ(*path, models_ / model_layout(row.id)->installed_name);
        }
        for (const ModelInfo& info : list_models(models_)) {
            if (info.id == row.id) {
                EXPECT_EQ(info.downloaded, row.installed);
            }
        }
    }
}

TEST_F(ModelsFolder, DeletionRemovesTheInstalledModelAndNothingElse) {
    sense_voice();
    whisper();
    silero();
    write(models_ / "other.txt");

    ASSERT_TRUE(delete_model(models_, kSileroVadId));
    EXPECT_FALSE(fs::exists(models_ / "silero_vad.onnx"));
    ASSERT_TRUE(delete_model(models_, kWhisperMediumId));
    EXPECT_FALSE(fs::exists(models_ / kWhisperFolder));
    EXPECT_TRUE(fs::exists(models_ / kSenseVoiceFolder / "model.onnx"));
    EXPECT_TRUE(fs::exists(models_ / "other.txt"));

    // A model that is not there is no failure.
    EXPECT_TRUE(delete_model(models_, kWhisperMediumId));
    EXPECT_TRUE(delete_model(root_ / "absent", kSileroVadId));
}

TEST_F(ModelsFolder, DeletionRefusesEverythingButTheThreeIdentifiers) {
    sense_voice();
    write(root_ / "app" / "config.json");
    const std::vector<std::string> ids = {"Silero-vad", "../config.json", "..", "/", (root_ / "app").string(), "",
                                          kSenseVoiceFolder};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const auto done = delete_model(models_, id);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "STT error: Unknown model: " + id);
    }
    EXPECT_TRUE(fs::exists(root_ / "app" / "config.json"));
    EXPECT_TRUE(model_path(models_, kSenseVoiceSmallId));
}

TEST_F(ModelsFolder, DeletingALinkedModelRemovesTheLinkNotWhatItPointsTo) {
    const fs::path outside = root_ / "elsewhere";
    write(outside / "model.onnx");
    write(outside / "tokens.txt");
    write(root_ / "silero_elsewhere.onnx");
    fs::create_directory_symlink(outside, models_ / kSenseVoiceFolder);
    fs::create_symlink(root_ / "silero_elsewhere.onnx", models_ / "silero_vad.onnx");

    ASSERT_TRUE(delete_model(models_, kSenseVoiceSmallId));
    ASSERT_TRUE(delete_model(models_, kSileroVadId));
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / kSenseVoiceFolder)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "silero_vad.onnx")));
    EXPECT_TRUE(fs::exists(outside / "model.onnx"));
    EXPECT_TRUE(fs::exists(outside / "tokens.txt"));
    EXPECT_TRUE(fs::exists(root_ / "silero_elsewhere.onnx"));
}

TEST_F(ModelsFolder, TheDigestOfAFileIsLowerCaseHex) {
    write(root_ / "abc.txt", "abc");
    const auto digest = file_sha256_hex(root_ / "abc.txt");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto missing = file_sha256_hex(root_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvo::stt
