// The Linux launcher's controlled runs on real children: a working folder,
// a cap on what is kept, a cancellation or a time limit that ends the child's whole group,
// detached starts and the program look-up.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/fake_launcher.hpp"
#include "platform/process/process.hpp"
#include "support/process_group.hpp"

namespace talvo::platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ControlledRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("process_control_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result<ProcessOutput> sh(const std::string& command, const RunOptions& options = {}) {
        return launcher_->run_with({"/bin/sh", "-c", command}, env_, options);
    }

    fs::path dir_;
    Environment env_{{"PATH=/usr/bin:/bin"}};
    std::shared_ptr<Launcher> launcher_ = make_linux_launcher();
};

TEST_F(ControlledRunTest, TheWorkingFolderIsTakenAsGivenAndAMissingOneFailsTheStart) {
    fs::create_directories(dir_ / "sub dir");
    RunOptions in_sub;
    in_sub.working_dir = (dir_ / "sub dir").string();
    auto ran = sh("pwd", in_sub);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->out, (dir_ / "sub dir").string() + "\n");

    struct Row {
        std::string dir;
        const char* error;
    } rows[] = {
        {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {(dir_ / "sub dir" / "..").string() + std::string(1, '\0'), "nul byte found in provided data"},
    };
    for (const auto& row : rows) {
        RunOptions options;
        options.working_dir = row.dir;
        auto failed = sh("pwd", options);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().detail(), row.error);
    }
}

TEST_F(ControlledRunTest, AnArgumentHoldingANulByteStartsNothing) {
    auto ran = launcher_->run_with({"/bin/sh", "-c", std::string("touch ") + (dir_ / "x").string() + '\0' + "y"},
                                   env_, {});
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().detail(), "nul byte found in provided data");
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ControlledRunTest, OnlyTheCapIsKeptWhileTheRestIsDrained) {
    RunOptions capped;
    capped.keep_bytes = 5;
    // A mebibyte would fill the pipe many times over: the child ends only if
    // everything past the cap is read too.
    auto ran = sh("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; exit 4", capped);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->out, "aaaaa");
    EXPECT_EQ(ran->err, "bbbbb");
    EXPECT_EQ(ran->exit_code, 4);
    EXPECT_EQ(ran->signal, 0);
}

TEST_F(ControlledRunTest, ADeathBySignalNamesTheSignal) {
    auto ran = sh("kill -KILL $$");
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->exit_code, -1);
    EXPECT_EQ(ran->signal, SIGKILL);
}

TEST_F(ControlledRunTest, TheRunWaitsForTheChildEvenAfterItClosedItsStreams) {
    auto ran = sh("exec >&- 2>&-; sleep 0.3; exit 7");
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->exit_code, 7);
}

TEST_F(ControlledRunTest, ACancellationEndsTheWholeGroupAndCollectsTheChild) {
    const fs::path started = dir_ / "started";
    RunOptions options;
    options.cancellation = std::make_shared<Cancellation>();
    // Two sleeping children keep the pipes open; the script reports its
    // group once they run.
    const std::string script = "sleep 300 & sleep 300 & echo $$ > '" + started.string() + ".tmp'; mv '" +
                               started.string() + ".tmp' '" + started.string() + "'; wait";
    auto running = std::async(std::launch::async, [&] { return sh(script, options); });
    ASSERT_TRUE(test::wait_for_file(started, 10s));
    const pid_t group = std::stoi(test::read_file(started));
    ASSERT_FALSE(test::live_group_members(group).empty());

    const auto cancelled_at = std::chrono::steady_clock::now();
    options.cancellation->cancel();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    auto ran = running.get();
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().detail(), "Operation canceled (os error 125)");
    EXPECT_TRUE(test::group_ends(group, 5s)) << "still running: " << test::live_group_members(group).size();
}

TEST_F(ControlledRunTest, ARunPastItsTimeLimitEndsTheWholeGroupAndFails) {
    const fs::path started = dir_ / "started";
    RunOptions options;
    options.time_limit = 1500ms;
    // The group leader reports itself first, then two sleeping children keep
    // the pipes open after it, as a stalled tool's helpers would.
    const std::string script = "echo $$ > '" + started.string() + ".tmp'; mv '" + started.string() + ".tmp' '" +
                               started.string() + "'; sleep 300 & sleep 300 & wait";
    const auto began = std::chrono::steady_clock::now();
    auto ran = sh(script, options);
    EXPECT_GE(std::chrono::steady_clock::now() - began, options.time_limit.value());
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().detail(), "Connection timed out (os error 110)");
    ASSERT_TRUE(fs::exists(started)) << "the script did not start within the limit";
    const pid_t group = std::stoi(test::read_file(started));
    EXPECT_TRUE(test::group_ends(group, 5s)) << "still running: " << test::live_group_members(group).size();
}

// The application's end: every run still going ends with its whole group,
// on the hang-up, or by the kill after the grace for one deaf to it.
TEST_F(ControlledRunTest, EndingTheRunningChildrenEndsEveryRunsWholeGroup) {
    for (const std::string deaf : {"", "trap '' HUP; "}) {
        SCOPED_TRACE(deaf.empty() ? "hears the hang-up" : "ignores the hang-up");
        const fs::path started = dir_ / "started";
        fs::remove(started);
        const std::string script = deaf + "sleep 300 & echo $$ > '" + started.string() + ".tmp'; mv '" +
                                   started.string() + ".tmp' '" + started.string() + "'; wait";
        auto running = std::async(std::launch::async, [&] { return sh(script); });
        ASSERT_TRUE(test::wait_for_file(started, 10s));
        const pid_t group = std::stoi(test::read_file(started));
        ASSERT_EQ(test::live_group_members(group).size(), 2u);

        end_running_children(500ms);
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the run still waits";
        auto ran = running.get();
        ASSERT_TRUE(ran.ok()) << ran.error().display();
        EXPECT_EQ(ran->signal, deaf.empty() ? SIGHUP : SIGKILL);
        EXPECT_TRUE(test::group_ends(group, 5s)) << "still running: " << test::live_group_members(group).size();
    }
}

TEST_F(ControlledRunTest, ACancellationBeforeTheRunStartsNothing) {
    RunOptions options;
    options.cancellation = std::make_shared<Cancellation>();
    options.cancellation->cancel();
    auto ran = sh("touch '" + (dir_ / "ran").string() + "'", options);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().detail(), "Operation canceled (os error 125)");
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(ControlledRunTest, ADetachedProgramRunsOnWithoutUsAndItsStartFailuresAreReported) {
    const fs::path marker = dir_ / "marker";
    auto started = launcher_->start_detached({"/bin/sh", "-c", "sleep 0.2; echo done > '" + marker.string() + "'"}, env_);
    ASSERT_TRUE(started.ok()) << started.error().display();
    EXPECT_FALSE(fs::exists(marker));  // returned before the program ended
    EXPECT_TRUE(test::wait_for_file(marker, 10s));

    auto missing = launcher_->start_detached({"no-such-program-here"}, env_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().detail(), "No such file or directory (os error 2)");
}

TEST_F(ControlledRunTest, FindingAProgramTakesPathsAsTheyAreAndBareNamesAlongPath) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "tool") << "#!/bin/sh\n";
    fs::permissions(bin / "tool", fs::perms::owner_all);
    std::ofstream(dir_ / "document.txt") << "text";
    const Environment env({"PATH=" + bin.string()});

    struct Row {
        std::string name;
        const char* found;  // null: not a program
        const char* error;
    } rows[] = {
        {"tool", "tool", nullptr},
        {(bin / "tool").string(), "path", nullptr},
        {"sh", nullptr, "No such file or directory (os error 2)"},
        {(dir_ / "document.txt").string(), nullptr, "Permission denied (os error 13)"},
        {bin.string(), nullptr, "Permission denied (os error 13)"},
        {(dir_ / "missing").string(), nullptr, "No such file or directory (os error 2)"},
        {"", nullptr, "No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto found = launcher_->find_program(row.name, env);
        if (row.found) {
            ASSERT_TRUE(found.ok()) << found.error().display();
            EXPECT_EQ(*found, (bin / "tool").string());
        } else {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().detail(), row.error);
        }
    }
}

TEST(FakeLauncher, ControlledRunsKeepTheCapAndDetachedStartsFollowTheScript) {
    FakeLauncher fake;
    fake.answer({"tool"}, 0, "0123456789", "abc");
    fake.fail_start({"broken"}, "Exec format error (os error 8)");
    fake.add_program("tool", "/opt/tool");

    RunOptions options;
    options.keep_bytes = 4;
    options.working_dir = "/w";
    auto ran = fake.run_with({"tool"}, Environment(), options);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->out, "0123");
    EXPECT_EQ(ran->err, "abc");

    EXPECT_TRUE(fake.start_detached({"anything"}, Environment()).ok());
    auto broken = fake.start_detached({"broken"}, Environment());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().detail(), "Exec format error (os error 8)");
    EXPECT_EQ(*fake.find_program("tool", Environment()), "/opt/tool");
    EXPECT_FALSE(fake.find_program("other", Environment()).ok());

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].working_dir, "/w");
    EXPECT_FALSE(calls[0].detached);
    EXPECT_TRUE(calls[1].detached);
    EXPECT_EQ(calls[2].argv, std::vector<std::string>{"broken"});
}

}  // namespace
}  // namespace talvo::platform::process
