// The Linux launcher on real children: what it starts, what it hands over,
// and the difference between a program that cannot start and one that
// exits with 127.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace talvo::platform::process {
namespace {

namespace fs = std::filesystem;

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("process_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result<ProcessOutput> sh(const std::string& command, const Environment& env = Environment()) {
        return launcher_->run({"/bin/sh", "-c", command}, env);
    }

    fs::path dir_;
    std::shared_ptr<Launcher> launcher_ = make_linux_launcher();
};

TEST_F(LauncherTest, AProgramThatCannotStartIsAStartErrorWhileExit127IsAnExitCode) {
    const fs::path plain = dir_ / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho never\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const Environment empty_path({"PATH=" + dir_.string()});

    struct Row {
        std::vector<std::string> argv;
        const char* start_error;  // null: it started
        int exit_code;
    } rows[] = {
        {{(dir_ / "missing").string()}, "No such file or directory (os error 2)", 0},
        {{plain.string()}, "Permission denied (os error 13)", 0},
        {{"missing-tool"}, "No such file or directory (os error 2)", 0},
        {{"not-executable"}, "Permission denied (os error 13)", 0},
        {{""}, "No such file or directory (os error 2)", 0},
        {{"/bin/sh", "-c", "exit 127"}, nullptr, 127},
        {{"/bin/sh", "-c", "exit 3"}, nullptr, 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, nullptr, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argv[0] + (row.argv.size() > 2 ? " " + row.argv[2] : ""));
        auto ran = launcher_->run(row.argv, empty_path);
        if (row.start_error) {
            ASSERT_FALSE(ran.ok());
            EXPECT_EQ(ran.error().detail(), row.start_error);
        } else {
            ASSERT_TRUE(ran.ok()) << ran.error().display();
            EXPECT_EQ(ran->exit_code, row.exit_code);
        }
    }
}

TEST_F(LauncherTest, BothStreamsAreCapturedApartAndInputIsEmpty) {
    auto ran = sh("cat; printf 'out\\n'; printf 'err\\n' >&2; printf 'x'");
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->out, "out\nx");
    EXPECT_EQ(ran->err, "err\n");
    EXPECT_EQ(ran->exit_code, 0);
}

TEST_F(LauncherTest, AMebibyteOnEachStreamComesThroughWithoutDeadlock) {
    // Standard error first: a reader that waited for standard output to end
    // would leave the child blocked on a full error pipe.
    auto ran = sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero | tr '\\0' 'a'; "
                  "head -c 1048576 /dev/zero >&2");
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->out, std::string(1048576, 'a'));
    EXPECT_EQ(ran->err.size(), 2u * 1048576);
}

TEST_F(LauncherTest, BareNamesResolveAlongTheGivenPathAndTheChildGetsThatEnvironment) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "tool") << "#!/bin/sh\nprintf '%s|%s|' \"$GREETING\" \"$PATH\"\nfor a; do printf '[%s]' \"$a\"; done\n";
    fs::permissions(bin / "tool", fs::perms::owner_all);
    // A folder earlier on PATH whose file of that name may not run is passed over.
    const fs::path shadow = dir_ / "shadow";
    fs::create_directories(shadow);
    std::ofstream(shadow / "tool") << "#!/bin/sh\necho shadow\n";

    const std::string path = shadow.string() + ":" + bin.string();
    const Environment env({"GREETING=hello", "PATH=" + path});
    auto ran = launcher_->run({"tool", "a b", "$(id)", "`id`", ";", "\"", "'", "\n"}, env);
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->out, "hello|" + path + "|[a b][$(id)][`id`][;][\"][']" + "[\n]");

    // The process's own PATH plays no part: without one, sh is not found by name.
    auto none = launcher_->run({"sh", "-c", "true"}, Environment({"PATH=" + bin.string()}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().detail(), "No such file or directory (os error 2)");
}

TEST_F(LauncherTest, TheChildLeadsASessionOfItsOwn) {
    auto ran = sh("echo $$; cut -d' ' -f6 /proc/$$/stat");
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    const auto nl = ran->out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(ran->out.substr(0, nl) + "\n", ran->out.substr(nl + 1));
    EXPECT_NE(ran->out.substr(0, nl), std::to_string(::getsid(0)));
}

TEST(LauncherDeathTest, AProcessWithoutStandardInputAndOutputStillCapturesItsChilds) {
    // The pipes then take descriptors 0 and 1, which the child's own
    // redirections must not lose.
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            auto ran = make_linux_launcher()->run({"/bin/sh", "-c", "cat; printf out; printf err >&2"}, Environment());
            std::_Exit(ran.ok() && ran->out == "out" && ran->err == "err" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Environment, EntriesAreReadAndReplacedByExactName) {
    Environment env({"PATH=/a", "PATHX=/b", "EMPTY=", "X=1=2"});
    EXPECT_EQ(env.get("PATH"), "/a");
    EXPECT_EQ(env.get("PATHX"), "/b");
    EXPECT_EQ(env.get("EMPTY"), "");
    EXPECT_EQ(env.get("X"), "1=2");
    EXPECT_EQ(env.get("PAT"), std::nullopt);
    env.set("PATH", "/c");
    env.set("NEW", "v");
    EXPECT_EQ(env.entries(), (std::vector<std::string>{"PATH=/c", "PATHX=/b", "EMPTY=", "X=1=2", "NEW=v"}));
}

}  // namespace
}  // namespace talvo::platform::process
