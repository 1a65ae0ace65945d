// The first open of a recognition model in a child process, over the fake
// speech library, which ends any process that opens a model file marked for
// it (as the real library does on some valid files of the wrong kind).

#include "stt/model_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "fake_sherpa/fake_library.hpp"
#include "stt/engine.hpp"
#include "stt/model_manager.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;
using sherpa::testing::FakeLibrary;
using sherpa::testing::kExitOnOpen;

constexpr const char* kEnded =
    "STT error: Failed to create SenseVoice recognizer: the speech library ended the process that opened the model "
    "(exit status 255): the model files are damaged or of another kind; delete the model and download it again";

class ModelCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        forget_model_checks();
        root_ = fs::path(::testing::TempDir()) /
                ("model_check_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        folder_ = models_dir() / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
        fs::create_directories(folder_);
        std::ofstream(folder_ / "tokens.txt") << "a 0\n";
    }
    void TearDown() override {
        forget_model_checks();
        fs::remove_all(root_);
    }

    fs::path models_dir() const { return root_ / "models"; }
    void write_model(const std::string& bytes) { std::ofstream(folder_ / "model.onnx", std::ios::binary) << bytes; }

    SttEngineConfig config(const fs::path& program = TALVO_MODEL_CHECK_CHILD, double time_scale = 1.0) const {
        SttEngineConfig c;
        c.model_id = "sensevoice-small";
        c.model_path = (folder_ / "model.onnx").string();
        c.tokens_path = (folder_ / "tokens.txt").string();
        c.library_file = fake_.path();
        c.check = ModelCheck{program, model_check_record(models_dir()), time_scale};
        return c;
    }
    std::optional<std::string> catalogue_error() const {
        const auto models = list_models(models_dir());
        EXPECT_TRUE(models.at(0).downloaded);
        return models.at(0).error;
    }

    FakeLibrary fake_{TALVO_FAKE_SHERPA};
    fs::path root_;
    fs::path folder_;
};

TEST_F(ModelCheckTest, AModelThatEndsTheLibraryIsBrokenAndThisProcessLives) {
    write_model(std::string(kExitOnOpen) + " but otherwise a model");
    auto engine = SttEngine::create(config());
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().display(), kEnded);
    EXPECT_EQ(fake_.calls().find("CreateOfflineRecognizer"), std::string::npos) << "opened in this process";

    // The catalogue says why the installed model cannot be used.
    const std::string detail = std::string(kEnded).substr(std::string(kEnded).find("the speech library"));
    EXPECT_EQ(catalogue_error(), detail);
    const json::Value listed = *json::parse_value(json::to_text(list_models(models_dir())));
    EXPECT_EQ(listed[0]["error"], detail);
    EXPECT_FALSE(listed[1].contains("error")) << "a model without trouble has no error key";

    // A model that opens replaces it: no longer broken, and built here.
    write_model("a good model, longer than the broken one");
    EXPECT_EQ(catalogue_error(), std::nullopt);
    auto again = SttEngine::create(config());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ((*again)->backend(), SttEngine::Backend::SenseVoice);
}

TEST_F(ModelCheckTest, AModelThatOpenedIsRememberedByItsFilesSizesAndTimes) {
    write_model("a good model");
    ASSERT_TRUE(SttEngine::create(config()));
    ASSERT_TRUE(fs::exists(model_check_record(models_dir())));

    // A later start (nothing in memory) finds it in the record: no child.
    forget_model_checks();
    auto remembered = SttEngine::create(config(root_ / "no-such-program"));
    EXPECT_TRUE(remembered) << remembered.error().display();

    // New files are checked again.
    fs::last_write_time(folder_ / "model.onnx", fs::last_write_time(folder_ / "model.onnx") + std::chrono::seconds(5));
    auto changed = SttEngine::create(config(root_ / "no-such-program"));
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().display().find("could not run the model check: "), std::string::npos)
        << changed.error().display();
    EXPECT_EQ(catalogue_error(), std::nullopt) << "a check that could not run says nothing of the model";
}

// A child that the system kills (its out-of-memory killer sends SIGKILL)
// says nothing of the model: the failure names the signal, the model is not
// held broken, and the next open checks it again.
TEST_F(ModelCheckTest, AChildKilledBySignalIsNamedForWhatItIsAndTheModelIsNotHeldBroken) {
    write_model(std::string(sherpa::testing::kKilledOnOpen) + " while memory ran out");
    auto engine = SttEngine::create(config());
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().display(),
              "STT error: Failed to create SenseVoice recognizer: the process that opened the model was killed by "
              "signal 9 (SIGKILL), as the system does when it runs out of memory; close other programs and try again");
    EXPECT_EQ(catalogue_error(), std::nullopt);
    EXPECT_EQ(fake_.calls().find("CreateOfflineRecognizer"), std::string::npos) << "opened in this process";
}

// A child that never comes back is stopped at its limit, and the opens after
// it are not held up; a stuck child says nothing of the model either.
TEST_F(ModelCheckTest, AChildThatHangsIsStoppedAtItsLimitAndLaterOpensGoOn) {
    write_model(std::string(sherpa::testing::kHangOnOpen) + " on a stuck disk");
    const double scale = 0.01;  // 30 s become 300 ms
    const auto began = std::chrono::steady_clock::now();
    auto engine = SttEngine::create(config(TALVO_MODEL_CHECK_CHILD, scale));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().display(),
              "STT error: Failed to create SenseVoice recognizer: the process that opened the model did not finish "
              "within 1 s and was stopped");
    EXPECT_LT(took, std::chrono::seconds(sherpa::testing::kHangSeconds / 2));
    EXPECT_EQ(catalogue_error(), std::nullopt);

    write_model("a good model, after all");
    auto again = SttEngine::create(config());
    EXPECT_TRUE(again) << again.error().display();
}

// The library checks the language only when it decodes: the child decodes
// a short silence, so a library that ends there ends the child, not talvo.
// The language is named as the cause only when the model recognises with
// automatic detection; a decoder that ends in any language is damaged. What
// the check found holds for these files: a later start runs no child.
TEST_F(ModelCheckTest, ALibraryThatEndsWhileRecognisingIsToldForItsCauseAndTheFindingIsKept) {
    constexpr const char* kPrefix = "STT error: Failed to create SenseVoice recognizer: ";
    const std::string lacks_ja = "语音库用这个模型识别“ja”时结束了检查进程（exit status 255）：模型没有这种语言，请在“识别语言"
                                 "偏好”中选择其他语言或自动检测";
    const std::string damaged = "语音库用这个模型识别时结束了检查进程（exit status 255）：模型文件已损坏，请删除模型后重新下载";
    const struct {
        const char* name;
        std::string_view marker;
        const char* language;
        std::string error;  // empty: the model opens
        bool broken;
    } cases[] = {
        {"a language the model lacks", sherpa::testing::kLacksLanguage, "ja", lacks_ja, false},
        {"that model with detection", sherpa::testing::kLacksLanguage, "auto", "", false},
        {"a damaged decoder", sherpa::testing::kExitOnDecode, "ja", damaged, true},
        {"a damaged decoder with detection", sherpa::testing::kExitOnDecode, "auto", damaged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_model_checks();
        fake_.reset();
        fs::remove(model_check_record(models_dir()));
        write_model(std::string(c.marker) + " " + c.name);
        SttEngineConfig conf = config();
        conf.language = c.language;
        auto engine = SttEngine::create(conf);
        if (c.error.empty()) {
            EXPECT_TRUE(engine) << engine.error().display();
            continue;
        }
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().display(), kPrefix + c.error);
        EXPECT_EQ(fake_.calls().find("CreateOfflineRecognizer"), std::string::npos) << "opened in this process";
        EXPECT_EQ(catalogue_error(), c.broken ? std::optional<std::string>(c.error) : std::nullopt);

        conf.check->program = root_ / "no-such-program";
        auto again = SttEngine::create(conf);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().display(), kPrefix + c.error) << "kept, not checked again";
    }
}

// What a check vouches for includes the language it recognised with.
TEST_F(ModelCheckTest, AModelCheckedInOneLanguageIsCheckedAgainInAnother) {
    write_model("a good model");
    SttEngineConfig c = config();
    c.language = "zh-CN";
    ASSERT_TRUE(SttEngine::create(c));
    c.check->program = root_ / "no-such-program";
    EXPECT_TRUE(SttEngine::create(c)) << "the same language is remembered";
    c.language = "en";
    auto other = SttEngine::create(c);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().display().find("could not run the model check: "), std::string::npos)
        << other.error().display();
}

TEST(ModelCheckLimit, GrowsWithTheModelsSize) {
    struct Row {
        std::uintmax_t bytes;
        std::chrono::seconds limit;
    };
    for (const Row row : {Row{0, std::chrono::seconds(30)}, Row{234'000'000, std::chrono::seconds(53)},
                          Row{1'500'000'000, std::chrono::seconds(180)}}) {
        EXPECT_EQ(model_check_limit(row.bytes), row.limit) << row.bytes;
    }
}

TEST_F(ModelCheckTest, WithoutACheckTheModelOpensStraightInThisProcess) {
    write_model("a good model");
    SttEngineConfig c = config();
    c.check.reset();
    ASSERT_TRUE(SttEngine::create(c));
    EXPECT_FALSE(fs::exists(model_check_record(models_dir())));
}

}  // namespace
}  // namespace talvo::stt
