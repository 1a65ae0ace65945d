// The tool's status over the in-process launcher: the three shapes, the
// version as printed, and the cached answer that starts no process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/json_codec.hpp"
#include "feishu/status.hpp"
#include "platform/process/fake_launcher.hpp"
#include "runtime/runtime.hpp"

namespace talvo::feishu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::FakeLauncher;

class StatusTest : public ::testing::Test {
protected:
    StatusTest() : rt_(runtime::Runtime::Options{2, 4, 1.0}) {}
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "talvo-status-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_ / "app");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path root() const { return dir_ / "app"; }
    std::string own() const { return (root() / "bin" / "lark-cli").string(); }
    void place_own() {
        fs::create_directories(root() / "bin");
        std::ofstream(own()) << "#!/bin/sh\n";
    }
    LarkCli cli() const {
        return LarkCli(launcher_,
                       std::make_shared<const platform::process::Environment>(
                           platform::process::Environment({"PATH=/nowhere", "HOME=" + (dir_ / "home").string()})),
                       root());
    }
    std::string status() { return json::to_text(lark_cli_status(root(), cli())); }
    CommandAnswer command() { return rt_.block_on(lark_cli_status_command(cache_, root(), cli())); }

    fs::path dir_;
    std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
    std::shared_ptr<StatusCache> cache_ = std::make_shared<StatusCache>();
    runtime::Runtime rt_;
};

TEST_F(StatusTest, TheThreeShapesWithTheVersionAsPrintedAndTrimmed) {
    struct Row {
        const char* name;
        bool own_copy;
        std::optional<platform::process::ProcessOutput> own_version;    // none: cannot start
        std::optional<platform::process::ProcessOutput> other_version;  // "lark-cli" on PATH
        std::string expected;  // "{own}" stands for the own copy's path
    } rows[] = {
        {"nothing anywhere", false, std::nullopt, std::nullopt,
         R"({"installed":false,"managed":false,"path":null,"version":null})"},
        {"the own copy", true, platform::process::ProcessOutput{0, " \n lark-cli version 1.0.26 \r\n\n", ""},
         std::nullopt, R"({"installed":true,"managed":true,"path":"{own}","version":"lark-cli version 1.0.26"})"},
        {"the own copy that cannot start", true, std::nullopt, std::nullopt,
         R"({"installed":true,"managed":true,"path":"{own}","version":null})"},
        {"the own copy failing", true, platform::process::ProcessOutput{1, "1.0.26", "broken"}, std::nullopt,
         R"({"installed":true,"managed":true,"path":"{own}","version":null})"},
        {"the own copy printing blanks", true, platform::process::ProcessOutput{0, " \n\t ", ""}, std::nullopt,
         R"({"installed":true,"managed":true,"path":"{own}","version":null})"},
        {"another copy on PATH", false, std::nullopt, platform::process::ProcessOutput{0, "1.0.20\n", ""},
         R"({"installed":true,"managed":false,"path":"lark-cli","version":"1.0.20"})"},
        {"both: the own copy wins", true, platform::process::ProcessOutput{0, "1.0.26", ""},
         platform::process::ProcessOutput{0, "1.0.20", ""},
         R"({"installed":true,"managed":true,"path":"{own}","version":"1.0.26"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root() / "bin");
        launcher_ = std::make_shared<FakeLauncher>();
        if (row.own_copy) place_own();
        if (row.own_version) launcher_->answer({own(), "--version"}, *row.own_version);
        if (row.other_version) launcher_->answer({"lark-cli", "--version"}, *row.other_version);
        std::string expected = row.expected;
        if (const auto at = expected.find("{own}"); at != std::string::npos) expected.replace(at, 5, own());
        EXPECT_EQ(status(), expected);
    }
}

TEST_F(StatusTest, AnythingAtTheOwnCopysPlaceCountsAsInstalled) {
    fs::create_directories(root() / "bin" / "lark-cli");
    EXPECT_EQ(status(), R"({"installed":true,"managed":true,"path":")" + own() + R"(","version":null})");
}

TEST_F(StatusTest, TheCommandCachesItsAnswerAndACachedAnswerStartsNoProcess) {
    const auto first = command();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text, R"({"installed":false,"managed":false,"path":null,"version":null})");
    const auto probes = launcher_->calls().size();
    EXPECT_GT(probes, 0u);

    // The tool appears, but the cache answers until it is forgotten.
    place_own();
    launcher_->answer({own(), "--version"}, 0, "1.0.26");
    EXPECT_EQ(command().text, first.text);
    EXPECT_EQ(launcher_->calls().size(), probes);

    rt_.block_on(forget_lark_cli_status(*cache_));
    EXPECT_EQ(command().text, R"({"installed":true,"managed":true,"path":")" + own() + R"(","version":"1.0.26"})");
}

}  // namespace
}  // namespace talvo::feishu
