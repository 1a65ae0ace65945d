// Installing, checking and removing Feishu's tool as the application wires
// them: through the dispatcher, with the real launcher, the user's path on a
// temporary HOME and mirrors on loopback; the stages reach the windows as
// events and the status probes again after each change.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app_harness.hpp"
#include "archive_fixtures.hpp"
#include "feishu/install.hpp"
#include "file_server.hpp"
#include "platform/process/process.hpp"
#include "platform/user_path/user_path.hpp"

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;

// What the installed program answers to --version.
const std::string kTool = "#!/bin/sh\nprintf '  lark-cli version 1.0.26\\n\\n'\n";

class FeishuInstallWiringTest : public ::testing::Test {
protected:
    // h_ is built from subsystems(), which runs before this body and uses other members; see their
    // order below.
    FeishuInstallWiringTest() : h_(subsystems()) { state_ = h_.manage_state(); }

    Subsystems subsystems() {
        // The program lies in a folder named after the version, so the install has to find it
        // inside the archive and not at its top.
        archive_ = test::make_zip({test::file_entry("lark-cli-1.0.26/lark-cli", kTool)});
        auto source = std::make_shared<feishu::InstallSource>();
        source->version = "1.0.26";
        source->os = "linux";
        source->arch = "amd64";
        source->extension = "zip";
        // The braces are filled in from the fields above: the first mirror becomes
        // /npm/v1.0.26/lark-cli-1.0.26-linux-amd64.zip. The server answers 404 for a path until a
        // test serves it, so each test picks the mirror that works.
        source->mirrors = {server_.origin() + "/npm/v{version}/{archive}",
                           server_.origin() + "/releases/v{version}/{archive}"};
        // Worked out from the archive itself, so a changed fixture still passes the digest check.
        source->sha256 = test::sha256_hex(archive_);
        Subsystems s;
        s.processes = platform::process::make_linux_launcher();
        // PATH names a folder that is never created, so a lark-cli installed on the machine
        // running the test cannot be found.
        s.environment = std::make_shared<const platform::process::Environment>(
            platform::process::Environment({"PATH=" + (work_.path() / "nothing").string(), "HOME=" + home().string()}));
        s.user_path = platform::user_path::make_linux_user_path(home());
        s.lark_cli_source = std::move(source);
        return s;
    }

    fs::path home() const { return work_.path() / "home"; }
    // The copy lives in the application's own folder, the link in the user's HOME: two separate
    // trees, checked separately.
    fs::path managed_copy() const { return h_.dir.path() / "app" / "bin" / "lark-cli"; }
    fs::path link() const { return home() / ".local" / "bin" / "lark-cli"; }

    // Payloads stay raw JSON text in the order they were emitted, so a test can compare the whole
    // sequence.
    std::vector<std::string> stage_events() const {
        std::vector<std::string> out;
        for (const auto& e : h_.shell->emits()) {
            if (e.event == "feishu:install-status") out.push_back(e.payload);
        }
        return out;
    }

    // The order of these members matters: subsystems() reads work_ and server_ and fills archive_
    // while h_ is being built, so the three must come before it. They also outlast it, as members
    // are destroyed in reverse.
    testing::TempDir work_;
    test::FileServer server_;
    std::string archive_;
    AppHarness h_;
    std::shared_ptr<AppState> state_;
};

TEST_F(FeishuInstallWiringTest, InstallStatusAndRemovalThroughTheDispatcher) {
    // Nothing found is still a successful answer, with nulls; the same text must come back after
    // the removal.
    const std::string absent = R"({"installed":false,"managed":false,"path":null,"version":null})";
    auto before = h_.answer("feishu_lark_cli_status");
    EXPECT_TRUE(before.ok) << before.text;
    EXPECT_EQ(before.text, absent);

    // The first mirror has no such file; the second has it.
    server_.serve("/releases/v1.0.26/lark-cli-1.0.26-linux-amd64.zip", test::FileServer::File{.body = archive_});
    auto installed = h_.answer("feishu_install_lark_cli");
    EXPECT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(installed.text, "null");
    // "downloading" comes once although two mirrors were tried: moving on to the next is not a new
    // stage.
    EXPECT_EQ(stage_events(), (std::vector<std::string>{R"({"stage":"downloading"})", R"({"stage":"extracting"})",
                                                        R"({"stage":"configuring-path"})", R"({"stage":"done"})"}));
    ASSERT_TRUE(fs::is_symlink(link()));
    EXPECT_EQ(fs::read_symlink(link()), fs::absolute(managed_copy()));

    // The cache was emptied: the status looks again and runs the new copy.
    auto after = h_.answer("feishu_lark_cli_status");
    // "managed" is true now because the path is the application's own copy. The script prints
    // blanks before the version and newlines after it, and the answer has neither.
    EXPECT_EQ(after.text, R"({"installed":true,"managed":true,"path":")" + managed_copy().string() +
                              R"(","version":"lark-cli version 1.0.26"})");

    auto removed = h_.answer("feishu_uninstall_lark_cli");
    EXPECT_TRUE(removed.ok) << removed.text;
    EXPECT_EQ(removed.text, "null");
    // symlink_status does not follow the link. A plain exists() would also be false for a link
    // left dangling, and so miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
    EXPECT_FALSE(fs::exists(managed_copy()));
    // Only the program goes; its folder stays.
    EXPECT_TRUE(fs::is_directory(managed_copy().parent_path()));
    EXPECT_EQ(h_.answer("feishu_lark_cli_status").text, absent);
}

// The link leads somewhere other than the managed copy, so neither the install may replace it nor
// the removal delete it.
TEST_F(FeishuInstallWiringTest, AForeignLinkOnThePathStaysAndTheInstallStillSucceeds) {
    fs::create_directories(link().parent_path());
    fs::create_symlink("/usr/bin/true", link());
    server_.serve("/npm/v1.0.26/lark-cli-1.0.26-linux-amd64.zip", test::FileServer::File{.body = archive_});
    auto installed = h_.answer("feishu_install_lark_cli");
    EXPECT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(stage_events().back(), R"({"stage":"done"})");
    EXPECT_EQ(fs::read_symlink(link()), "/usr/bin/true");
    EXPECT_TRUE(fs::exists(managed_copy()));

    EXPECT_EQ(h_.answer("feishu_uninstall_lark_cli").text, "null");
    EXPECT_EQ(fs::read_symlink(link()), "/usr/bin/true");
}

TEST_F(FeishuInstallWiringTest, AFailedInstallAnswersItsTextAndReportsOnlyDownloading) {
    auto failed = h_.answer("feishu_install_lark_cli");
    EXPECT_FALSE(failed.ok);
    // Nothing is served, so both mirrors answer 404 and the text names the last one tried.
    EXPECT_EQ(failed.text, "Feishu error: all mirrors failed; last error: " + server_.origin() +
                               "/releases/v1.0.26/lark-cli-1.0.26-linux-amd64.zip: HTTP 404 Not Found");
    EXPECT_EQ(stage_events(), std::vector<std::string>{R"({"stage":"downloading"})"});
}

// A page opened while an install runs asks what runs: the stage, and once
// the install is over, nothing.
TEST_F(FeishuInstallWiringTest, TheRunningInstallsStageIsReadBackUntilItEnds) {
    EXPECT_EQ(h_.answer("feishu_lark_cli_install_stage").text, "null");
    // The server sends 64 bytes and then holds the rest, which keeps the install in its download
    // until release().
    server_.serve("/npm/v1.0.26/lark-cli-1.0.26-linux-amd64.zip",
                  test::FileServer::File{.body = archive_, .piece_size = 64, .hold_after_first_piece = true});
    // The callback shares ownership of the flag, so it stays valid even if a failed check leaves
    // the test first.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Invoked directly because answer() returns the finished answer, and this install cannot
    // finish before the release further down.
    ASSERT_TRUE(h_.dispatcher->invoke(platform::shell::CommandCall{"feishu_install_lark_cli", "{}", "main",
                                                         [answered](bool, std::string) { answered->store(true); }}));
    // Held in its transfer once the server has been asked.
    while (server_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(h_.answer("feishu_lark_cli_install_stage").text, R"("downloading")");
    server_.release();
    while (!answered->load()) {
        // This thread stands in for the main loop, so the tasks posted to it have to be run here
        // while the answer is awaited.
        h_.shell->run_main_thread_tasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(stage_events().back(), R"({"stage":"done"})");
    EXPECT_EQ(h_.answer("feishu_lark_cli_install_stage").text, "null");
}

// A harness made without subsystems has no launcher, user path or install source; each command
// must then answer with a plain error.
TEST(FeishuInstallWiring, WithoutTheFacilitiesTheCommandsSayTheyAreNotAvailable) {
    AppHarness h;
    h.manage_state();
    for (const char* name : {"feishu_install_lark_cli", "feishu_uninstall_lark_cli", "feishu_lark_cli_status"}) {
        auto a = h.answer(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, std::string("command ") + name + " is not available yet in this build");
    }
}

}  // namespace
}  // namespace talvo::lib
