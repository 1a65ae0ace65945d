// The real executable ends leaving no child behind, whichever way it ends:
// a quit asked for by a window and the session's hang-up at logout, while a
// chain of lark-cli runs is under way (each probe of the tool that fails
// moves on to the next place it may be, so a run ended by the quit would
// otherwise start the next one).

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/bridged_talvo.hpp"
#include "support/fake_lark_tool.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bridge_call;
using test::read_text;

// The processes whose environment holds `entry`: the fake tool's runs.
std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(proc.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
        const std::string environ = read_text(proc.path() / "environ");
        std::size_t at = 0;
        while ((at = environ.find(entry, at)) != std::string::npos) {
            if ((at == 0 || environ[at - 1] == '\0') &&
                (at + entry.size() == environ.size() || environ[at + entry.size()] == '\0')) {
                out.push_back(static_cast<pid_t>(std::stoi(name)));
                break;
            }
            at += entry.size();
        }
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

enum class End { AppExit, HangUp };

class QuitExecutable : public ::testing::TestWithParam<End> {
protected:
    void SetUp() override {
        // The tool in every place a probe looks, each probe hanging.
        tool.on({"--version"}, {{0, "1.0.0\n", "", 600'000}});
        tool.place(home.path() / "data" / "com.talvo.app" / "bin" / "lark-cli");
        tool.place(home.path() / "path" / "lark-cli");
        tool.place(home.path() / ".npm-global" / "bin" / "lark-cli");
        talvo.emplace(TALVO_EXECUTABLE, home.path(), false,
                      std::vector<std::string>{tool.environment_entry(),
                                               "PATH=" + (home.path() / "path").string() + ":/usr/bin:/bin"});
        ASSERT_TRUE(talvo->started()) << read_text(home.path() / "stderr");
        ASSERT_EQ(page.open(talvo->port(), talvo->ipc("main"), talvo->origin()), 101);
        ASSERT_TRUE(test::wait_until_ready(page, id));
    }
    void TearDown() override {
        for (pid_t p : processes_with(tool.environment_entry())) ::kill(p, SIGKILL);
    }

    test::TempHome home{"talvo-quit-exe"};
    talvo::testing::FakeLarkTool tool{home.path() / "tool"};
    std::optional<test::BridgedTalvo> talvo;
    test::BridgeClient page;
    int id = 0;
};

TEST_P(QuitExecutable, AQuitWhileALarkCliChainRunsLeavesNoChild) {
    // The check probes the places one after the other; its answer never
    // comes before the end.
    page.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"feishu_check_cli","args":{}})");
    ASSERT_TRUE(wait_for([&] { return !processes_with(tool.environment_entry()).empty(); }, 30s))
        << "the tool was never started";
    if (GetParam() == End::AppExit) {
        page.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"app_exit","args":{}})");
    } else {
        ASSERT_TRUE(talvo->signal(SIGHUP));
    }
    const auto status = talvo->wait_exit(30s);
    ASSERT_TRUE(status) << "talvo did not end";
    EXPECT_EQ(*status, 0);
    // A probe started after the end's hang-up would still run its minutes.
    EXPECT_EQ(processes_with(tool.environment_entry()), std::vector<pid_t>{}) << "a run of the tool outlived talvo";
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, QuitExecutable, ::testing::Values(End::AppExit, End::HangUp),
                         [](const auto& info) { return info.param == End::AppExit ? "AppExit" : "HangUp"; });

}  // namespace
}  // namespace talvo
