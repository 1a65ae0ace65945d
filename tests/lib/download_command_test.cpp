// download_stt_model through the dispatcher: the body runs with the shell's
// models folder and answers the STT error text. Nothing here reaches a
// server: the failures it asks for come before any request.

#include <gtest/gtest.h>

#include "app_harness.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;

TEST(DownloadCommand, RunsInTheShellsModelsFolderAndAnswersTheSttErrorText) {
    AppHarness h;
    h.manage_state();
    const auto unknown = h.answer("download_stt_model", R"({"modelId":"tiny"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "STT error: Unknown model: tiny");
    EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "app" / "models"));
    // No progress, only the end, so that every window stops showing it.
    ASSERT_EQ(h.shell->emits().size(), 1u);
    EXPECT_EQ(h.shell->emits()[0].event, "stt:download_ended");
    EXPECT_EQ(h.answer("get_stt_downloads").text, "[]");
}

}  // namespace
}  // namespace talvo::lib
