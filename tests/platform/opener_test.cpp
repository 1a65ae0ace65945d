// The Linux opener: the program runs with the target as its one argument,
// never through a shell, and failures carry the system's text.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/opener/opener.hpp"

namespace talvo::platform::opener {
namespace {

namespace fs = std::filesystem;

class XdgOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("opener_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Stands in for xdg-open: writes its argument count and arguments.
        program_ = dir_ / "record-args";
        std::ofstream(program_) << "#!/bin/sh\n"
                                << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.tmp\"\n"
                                << "mv \"$0.tmp\" \"$0.out\"\n";
        fs::permissions(program_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // What the program wrote, once it has finished.
    std::string recorded() const {
        const fs::path out = program_.string() + ".out";
        for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_, program_;
};

TEST_F(XdgOpenerTest, TheTargetIsOneArgumentEvenWithShellCharacters) {
    const std::string target = (dir_ / "a b; touch pwned $(touch pwned2) `touch pwned3` 'q\" *").string();
    fs::create_directories(target);
    fs::current_path(dir_);
    ASSERT_TRUE(make_xdg_opener(program_.string())->open(target));
    EXPECT_EQ(recorded(), "1\n" + target + "\n");
    for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
}

TEST_F(XdgOpenerTest, FailuresCarryTheSystemText) {
    const auto missing = make_xdg_opener((dir_ / "no-such-program").string())->open(dir_.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "No such file or directory (os error 2)");

    // A target the program would take for an option is refused.
    const auto option = make_xdg_opener(program_.string())->open("--help");
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error().detail(), "Invalid argument (os error 22)");

    // The system would read only what comes before a NUL: a target holding
    // one is refused, the launcher's way.
    const auto nul = make_xdg_opener(program_.string())->open(std::string("https://a.example/") + '\0' + "x");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().detail(), "nul byte found in provided data");
    EXPECT_FALSE(fs::exists(program_.string() + ".out"));
}

// A caller that must know whether the target opened sees the opener's
// failure status; one still running after the patience counts as opened.
TEST_F(XdgOpenerTest, AWatchedOpenSeesTheOpenersFailureStatus) {
    const auto program = [&](const char* name, const char* body) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return make_xdg_opener(p.string());
    };
    const auto failed = program("no-browser", "exit 3")->open_watched("https://a.example/", std::chrono::seconds(30));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail(), (dir_ / "no-browser").string() + " exited with status 3");
    EXPECT_TRUE(program("opened", "exit 0")->open_watched("https://a.example/", std::chrono::seconds(30)));
    EXPECT_TRUE(program("no-browser-unwatched", "exit 3")->open("https://a.example/"));

    // Still running: the browser itself, in the foreground.
    const auto running = program("browser", "sleep 1");
    EXPECT_TRUE(running->open_watched("https://a.example/", std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace talvo::platform::opener
