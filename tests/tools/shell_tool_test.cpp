// run_command with tiny sh scripts on the real launcher: the answer's
// composition and cut, exit codes, the working folder and environment, and
// the end of the command's whole process group when the call is abandoned,
// the answer once the shell exits, and no time limit of its own.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tool_box.hpp"
#include "runtime/runtime.hpp"
#include "support/process_group.hpp"
#include "tools/builtin/shell.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

const std::string kMarker = "\n... (output truncated)";

class RunCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of this run's own: several checkouts may run these tests at once.
        std::string tmpl = (fs::path(::testing::TempDir()) / "run_command_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::vector<std::unique_ptr<Tool>> tool() {
        std::vector<std::unique_ptr<Tool>> tools;
        tools.push_back(make_run_command_tool(ShellToolContext{
            process::make_linux_launcher(), process::Environment({"PATH=/usr/bin:/bin", "TALVO_GREETING=hello"})}));
        return tools;
    }

    ToolOutcome run(json::Value args) { return box_.run("run_command", std::move(args)); }
    static json::Value command(std::string c) { return json::Value{{"command", std::move(c)}}; }

    fs::path dir_;
    ToolBox box_{tool()};
};

TEST_F(RunCommandTest, TheAnswerIsComposedFromBothStreamsOrTheExitCode) {
    struct Row {
        const char* name;
        json::Value args;
        ToolOutcome expected;
    } rows[] = {
        {"both streams", command(R"(printf 'a\r\n'; printf 'b\r\n' >&2)"), ToolOutcome::success("a\r\n\n[stderr] b\r\n")},
        {"only standard error", command(R"(printf 'x\r\n' >&2)"), ToolOutcome::success("[stderr] x\r\n")},
        {"silent success", command("true"), ToolOutcome::success("Command exited with code 0")},
        {"a silent exit 3 is no failure", command("exit 3"), ToolOutcome::success("Command exited with code 3")},
        {"output hides the exit code", command("echo out; exit 9"), ToolOutcome::success("out\n")},
        {"a death by signal", command("kill -TERM $$"), ToolOutcome::success("Command exited with code 143")},
        {"input is empty", command("cat"), ToolOutcome::success("Command exited with code 0")},
        {"bytes that are not UTF-8", command(R"(printf 'a\377b')"), ToolOutcome::success("a\xEF\xBF\xBD" "b")},
        {"the given environment", command(R"(printf %s "$TALVO_GREETING")"), ToolOutcome::success("hello")},
        {"an unknown command is output", command("no-such-command-here 2>/dev/null; echo $?"),
         ToolOutcome::success("127\n")},
        {"missing", json::Value::object(), ToolOutcome::failure("missing 'command' parameter")},
        {"a number", json::Value{{"command", 1}}, ToolOutcome::failure("missing 'command' parameter")},
        {"not an object", json::Value("ls"), ToolOutcome::failure("missing 'command' parameter")},
        {"a NUL byte", command(std::string("echo a") + '\0' + "b"),
         ToolOutcome::failure("failed to execute command: nul byte found in provided data")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(row.args), row.expected);
    }
}

TEST_F(RunCommandTest, LongOutputIsCutAtACharacterBoundary) {
    struct Row {
        const char* name;
        std::string command;
        std::string expected;
    } rows[] = {
        {"8,000 bytes", "head -c 8000 /dev/zero | tr '\\0' a", std::string(8000, 'a')},
        {"8,001 bytes", "head -c 8001 /dev/zero | tr '\\0' a", std::string(8000, 'a') + kMarker},
        // Bytes 7,999 to 8,001 hold one three-byte character.
        {"a character across byte 8,000", "head -c 7998 /dev/zero | tr '\\0' a; printf '\\342\\202\\254b'",
         std::string(7998, 'a') + kMarker},
        {"a mebibyte on each stream",
         "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2",
         std::string(8000, 'a') + kMarker},
        {"standard error after a short output", "printf 'out'; head -c 9000 /dev/zero | tr '\\0' e >&2",
         "out\n[stderr] " + std::string(8000 - 13, 'e') + kMarker},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(command(row.command)), ToolOutcome::success(row.expected));
    }
}

TEST_F(RunCommandTest, TheWorkingFolderIsUsedAsGivenAndOtherTypesAreIgnored) {
    fs::create_directories(dir_ / "work");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(run(json::Value{{"command", "pwd"}, {"working_dir", (dir_ / "work").string()}}),
              ToolOutcome::success((dir_ / "work").string() + "\n"));
    EXPECT_EQ(run(json::Value{{"command", "pwd"}, {"working_dir", 7}}), ToolOutcome::success(std::string(here) + "\n"));
    EXPECT_EQ(run(json::Value{{"command", "pwd"}, {"working_dir", (dir_ / "missing").string()}}),
              ToolOutcome::failure("failed to execute command: No such file or directory (os error 2)"));
}

// The script leaves its group id in `started` once two sleeping children run.
std::string sleepers(const fs::path& started) {
    return "sleep 300 & sleep 300 & echo $$ > '" + started.string() + ".tmp'; mv '" + started.string() + ".tmp' '" +
           started.string() + "'; wait";
}

TEST_F(RunCommandTest, AnAbandonedCallLeavesNoProcessOfItsGroup) {
    const fs::path started = dir_ / "started";
    const auto run_command = box_.get("run_command");  // the call borrows it
    auto call = box_.runtime().spawn(run_command->execute(command(sleepers(started))));
    ASSERT_TRUE(test::wait_for_file(started, 10s));
    const pid_t group = std::stoi(test::read_file(started));
    // The shell and its two sleepers, once the mv that wrote the file is gone.
    ASSERT_TRUE(test::group_settles_at(group, 3, 10s)) << test::live_group_members(group).size();

    call.abort();  // what the agent loop does on the user's abort
    auto joined = call.blocking_join();
    EXPECT_FALSE(joined.ok());
    EXPECT_TRUE(test::group_ends(group, 5s)) << test::live_group_members(group).size() << " still running";
}

TEST_F(RunCommandTest, ACommandRunsPastTenMinutesUntilItEnds) {
    // Minutes on a scale that makes one 0.12 s: the command waits until
    // eleven of them have passed, then finishes.
    ToolBox fast(tool(), 0.002);
    const fs::path go = dir_ / "go";
    const auto run_command = fast.get("run_command");
    auto call = fast.runtime().spawn(run_command->execute(
        command("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; echo finished")));
    fast.runtime().block_on(runtime::sleep(11min));
    std::ofstream(go) << "";
    auto joined = call.blocking_join();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value(), ToolOutcome::success("finished\n"));
}

TEST_F(RunCommandTest, TheAnswerComesOnceTheShellExitsAndItsBackgroundChildKeepsRunning) {
    // The child holds both output pipes, as a server started with "&" does.
    const auto run_command = box_.get("run_command");
    auto answered = box_.runtime().block_on(
        runtime::timeout(10s, run_command->execute(command("sleep 600 & echo $!; echo done >&2"))));
    ASSERT_TRUE(answered.has_value()) << "no answer while the background child runs";
    ASSERT_TRUE(answered->ok()) << answered->text();
    const std::string& text = answered->text();
    const pid_t child = std::stoi(text);
    ASSERT_GT(child, 1);
    struct Reap {
        pid_t pid;
        ~Reap() { ::kill(pid, SIGKILL); }
    } reap{child};
    EXPECT_EQ(text.substr(text.find('\n')), "\n\n[stderr] done\n");
    // Still running after the answer: the call's end did not take it along,
    // and nothing else of its group is left.
    EXPECT_EQ(test::live_group_members(::getpgid(child)), std::vector<pid_t>{child});
}

TEST(ComposeCommandOutput, WhatIsKeptOfEachStreamGivesTheSameAnswerAsTheWholeStream) {
    // Around the kept length: multi-byte characters and broken sequences
    // that straddle it, in either stream.
    const std::string euro = "\xE2\x82\xAC", broken = "\xE2\x82", smile = "\xF0\x9F\x98\x80";
    std::vector<std::string> streams = {"", "x\n"};
    for (std::size_t base : {7990u, 7997u, 7998u, 7999u, 8000u, 8001u, 8003u, 8004u}) {
        for (const std::string& tail : {euro, broken, smile, std::string("\xFF"), std::string("ab")}) {
            streams.push_back(std::string(base, 'a') + tail + tail + std::string(20, 'z'));
            streams.push_back(std::string(base / 3, 'a') + std::string(base / 3, '\xFF') + tail);
        }
    }
    auto kept = [](const std::string& s) { return s.substr(0, std::min(s.size(), kCommandKeptBytes)); };
    for (const std::string& out : streams) {
        for (const std::string& err : {std::string(), std::string("e"), streams.back()}) {
            EXPECT_EQ(compose_command_output(kept(out), kept(err), 0), compose_command_output(out, err, 0))
                << out.size() << " / " << err.size();
        }
    }
}

}  // namespace
}  // namespace talvo
