// The model commands as the front end sees them: where they look, what they
// answer, and the texts of their failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/opener/fake_opener.hpp"
#include "platform/shell/fake_shell.hpp"
#include "stt/commands.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;
using platform::opener::FakeOpener;
using platform::shell::FakeShell;

// Each test works in a folder of its own, named after the test. The application-data folder is set
// to root_/app but not created, so a test can see which command creates it.
class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("stt_commands_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        shell_.set_app_data_dir(root_ / "app");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    FakeShell shell_;
    FakeOpener opener_;
};

TEST_F(ModelCommands, ListingAndStatusAnswerWithoutCreatingTheFolder) {
    const auto models = get_stt_models(shell_);
    ASSERT_TRUE(models.ok);
    // rfind with position 0 can match only at the very start: it answers 0 when the text begins
    // this way and npos otherwise. That pins sensevoice-small as the first model without fixing
    // the rest of its object.
    EXPECT_EQ(models.text.rfind(R"([{"id":"sensevoice-small",)", 0), 0u) << models.text;
    EXPECT_NE(models.text.find(R"({"id":"whisper-medium",)"), std::string::npos);
    EXPECT_EQ(models.text.find("silero"), std::string::npos);

    const auto vad = get_vad_status(shell_);
    ASSERT_TRUE(vad.ok);
    EXPECT_EQ(vad.text, R"({"downloaded":false,"size":2000000})");

    fs::create_directories(root_ / "app" / "models");
    fs::copy_file(TALVO_SILERO_VAD_MODEL, root_ / "app" / "models" / "silero_vad.onnx");
    // The stated size, not the file's.
    EXPECT_EQ(get_vad_status(shell_).text, R"({"downloaded":true,"size":2000000})");
    // Takes away both app and models, so the check after the next call shows that open_models_dir
    // creates the whole path.
    fs::remove_all(root_ / "app");

    EXPECT_TRUE(open_models_dir(shell_, opener_).ok);  // the one command that creates it
    EXPECT_TRUE(fs::is_directory(root_ / "app" / "models"));
}

TEST_F(ModelCommands, DeleteAnswersNullOrTheSttErrorText) {
    // An empty folder is enough: the identifier whisper-medium leads to this folder name, and
    // deleting does not ask for the model's files.
    fs::create_directories(root_ / "app" / "models" / "sherpa-onnx-whisper-medium");
    const auto deleted = delete_stt_model(shell_, "whisper-medium");
    ASSERT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.text, "null");
    EXPECT_FALSE(fs::exists(root_ / "app" / "models" / "sherpa-onnx-whisper-medium"));

    EXPECT_EQ(delete_stt_model(shell_, "silero-vad").text, "null");  // not installed

    const auto unknown = delete_stt_model(shell_, "Whisper-Medium");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "STT error: Unknown model: Whisper-Medium");
}

TEST_F(ModelCommands, OpeningShowsTheModelsFolderOrAnswersThePlainSystemText) {
    const auto opened = open_models_dir(shell_, opener_);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.text, "null");
    EXPECT_EQ(opener_.opened(), std::vector<std::string>{(root_ / "app" / "models").string()});

    // The models folder exists by now, so the failure comes from the opener alone. Its text is
    // passed on as it is, without the "STT error: " that delete_stt_model puts in front.
    opener_.fail_with("No such file or directory (os error 2)");
    const auto failed = open_models_dir(shell_, opener_);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "No such file or directory (os error 2)");

    // A file where the application-data folder belongs.
    std::ofstream(root_ / "file") << "x";
    shell_.set_app_data_dir(root_ / "file");
    const auto blocked = open_models_dir(shell_, opener_);
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.text, "Not a directory (os error 20)");
    // The first two calls each reached the opener, the failing one included; the blocked call
    // ended at creating the folder and added nothing.
    EXPECT_EQ(opener_.opened().size(), 2u);
}

TEST_F(ModelCommands, WithoutAnApplicationDataFolderTheCommandsUseDataModelsInTheWorkingFolder) {
    shell_.fail("app_data_dir");
    const fs::path before = fs::current_path();
    // The fallback path is relative and the working folder belongs to the whole process, so the
    // two answers are collected here and asserted after the old folder is restored. An ASSERT that
    // returned early would leave the process in a folder TearDown removes.
    fs::current_path(root_);
    EXPECT_EQ(resolve_models_dir(shell_), fs::path("./data/models"));
    const auto opened = open_models_dir(shell_, opener_);
    fs::create_directories(root_ / "data" / "models" / "sherpa-onnx-whisper-medium");
    const auto deleted = delete_stt_model(shell_, "whisper-medium");
    fs::current_path(before);

    EXPECT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opener_.opened(), std::vector<std::string>{"./data/models"});
    EXPECT_TRUE(deleted.ok) << deleted.text;
    EXPECT_FALSE(fs::exists(root_ / "data" / "models" / "sherpa-onnx-whisper-medium"));
}

}  // namespace
}  // namespace talvo::stt
