// The Linux pseudo-terminal on real programs: size, TERM and start folder,
// input and resizing, a failed start, waking a blocked read, and an end that
// kills the program's groups and leaves no zombie.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/pty/pty.hpp"
#include "support/child_processes.hpp"

namespace talvo::platform::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the program prints until the output ends or `limit` passes
// (the terminal is then closed, which wakes the read).
std::string read_to_end(Pty& pty, std::chrono::milliseconds limit = 10s) {
    auto reading = std::async(std::launch::async, [&pty] {
        std::string out;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            auto n = pty.read(buffer);
            if (!n || *n == 0) return out;
            out.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    });
    if (reading.wait_for(limit) != std::future_status::ready) pty.close();
    return reading.get();
}

// Reads until `text` has arrived (or the limit passed); what arrived.
std::string read_until(Pty& pty, const std::string& text, std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 4096> buffer{};
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto n = pty.read(buffer);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return out;
}

using test::zombie_children;

// Alive, not merely a zombie waiting for whoever inherited it.
bool process_exists(int pid) {
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "talvo-pty-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Command sh(const std::string& script, std::vector<std::string> env = {}) const {
        env.push_back("PATH=/usr/bin:/bin");
        return Command{"/bin/sh", {"-c", script}, process::Environment(std::move(env))};
    }

    fs::path dir_;
    std::shared_ptr<PtySystem> ptys_ = make_linux_pty_system();
};

TEST_F(PtyTest, AProgramRunsOnATerminalOfTheAskedSizeWithTermInItsHomeFolder) {
    auto pty = ptys_->spawn(sh("stty size; echo \"$TERM\"; pwd; test -t 0 && echo tty", {"HOME=" + dir_.string(),
                                                                                         "TERM=dumb"}),
                            {30, 100});
    ASSERT_TRUE(pty) << pty.error().display();
    const std::string out = read_to_end(**pty);
    EXPECT_EQ(out, "30 100\r\nxterm-256color\r\n" + dir_.string() + "\r\ntty\r\n");
    (*pty)->kill();
}

TEST_F(PtyTest, WithoutAUsableHomeTheProgramStartsInOurFolder) {
    std::ofstream(dir_ / "file") << "x";
    for (const std::string& home : std::vector<std::string>{"", (dir_ / "missing").string(), (dir_ / "file").string()}) {
        SCOPED_TRACE(home);
        auto pty = ptys_->spawn(sh("pwd", {"HOME=" + home}), {24, 80});
        ASSERT_TRUE(pty) << pty.error().display();
        EXPECT_EQ(read_to_end(**pty), fs::current_path().string() + "\r\n");
        (*pty)->kill();
    }
}

TEST_F(PtyTest, InputReachesTheProgramAndAResizeIsWhatItSeesNext) {
    auto pty = ptys_->spawn(sh("stty -echo; echo ready; read line; stty size; echo \"got:$line\""), {24, 80});
    ASSERT_TRUE(pty) << pty.error().display();
    EXPECT_NE(read_until(**pty, "ready\r\n").find("ready"), std::string::npos);
    ASSERT_TRUE((*pty)->resize({40, 120}));
    const std::string line = "héllo 你好\n";
    ASSERT_TRUE((*pty)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    EXPECT_EQ(read_to_end(**pty), "40 120\r\ngot:héllo 你好\r\n");
    (*pty)->kill();
}

TEST_F(PtyTest, AProgramThatCannotStartIsTheSystemsTextAndLeavesNoProcess) {
    std::ofstream(dir_ / "plain") << "#!/bin/sh\n";
    struct Row {
        std::string program;
        const char* text;
    } rows[] = {
        {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
        {(dir_ / "plain").string(), "Permission denied (os error 13)"},
        {"sh", "No such file or directory (os error 2)"},  // never looked up along PATH
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        auto pty = ptys_->spawn(Command{row.program, {}, process::Environment({"PATH=/usr/bin:/bin"})}, {24, 80});
        ASSERT_FALSE(pty);
        EXPECT_EQ(pty.error().detail(), row.text);
    }
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(PtyTest, CloseWakesABlockedReadAndKillEndsAndReapsTheProgram) {
    auto pty = ptys_->spawn(sh("echo started; sleep 30"), {24, 80});
    ASSERT_TRUE(pty) << pty.error().display();
    ASSERT_NE(read_until(**pty, "started").find("started"), std::string::npos);
    const int pid = (*pty)->process_id();

    auto blocked = std::async(std::launch::async, [&] {
        std::array<std::uint8_t, 16> buffer{};
        return (*pty)->read(buffer);
    });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    (*pty)->close();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto n = blocked.get();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    (*pty)->kill();
    (*pty)->kill();  // a second end does nothing
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(zombie_children(), 0);
}

// Closing the terminal ends every job the shell started, in the foreground
// or in the background, each in a group of its own (job control) and deaf
// to the hang-up (nohup), so the kill after the grace is what ends it.
TEST_F(PtyTest, KillEndsEveryJobOfTheShellsSessionForegroundAndBackground) {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
    for (const std::string job_command : {"nohup sleep 78", "nohup sleep 79 &", "sleep 80 &"}) {
        SCOPED_TRACE(job_command);
        Command bash{"/bin/bash", {"--norc", "--noprofile", "-i"},
                     process::Environment({"PATH=/usr/bin:/bin", "PS1=$ ", "HOME=" + dir_.string()})};
        auto pty = ptys_->spawn(bash, {24, 80});
        ASSERT_TRUE(pty) << pty.error().display();
        const std::string command = "echo go; " + job_command + "\r";
        ASSERT_TRUE((*pty)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size())));
        const std::string out = read_until(**pty, "go\r\n");
        const pid_t leader = (*pty)->process_id();
        for (int attempt = 0; attempt < 500 && test::processes_in_session(leader, "sleep") == 0; ++attempt) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(test::processes_in_session(leader, "sleep"), 1) << out;
        (*pty)->close();
        (*pty)->kill();
        for (int attempt = 0; attempt < 500 && test::processes_in_session(leader, "sleep") > 0; ++attempt) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(test::processes_in_session(leader, "sleep"), 0) << "a job outlived the terminal";
        EXPECT_EQ(zombie_children(), 0);
    }
}

TEST_F(PtyTest, NoDescriptorOfOursReachesTheProgramOrOtherChildren) {
    auto held = ptys_->spawn(sh("sleep 30"), {24, 80});
    ASSERT_TRUE(held) << held.error().display();
    // A program started on another terminal meanwhile sees its own three
    // descriptors and the folder it lists.
    auto lister = ptys_->spawn(Command{"/bin/ls", {"/proc/self/fd"}, process::Environment({"PATH=/usr/bin:/bin"})},
                               {24, 200});
    ASSERT_TRUE(lister) << lister.error().display();
    const std::string out = read_to_end(**lister);
    std::istringstream words(out);
    std::vector<std::string> fds;
    for (std::string w; words >> w;) fds.push_back(w);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << out;
    (*lister)->kill();
    (*held)->close();
    (*held)->kill();
}

TEST(ShellChoice, BashWhenItCanRunElseSh) {
    EXPECT_EQ(choose_shell([](const std::string& p) { return p == "/bin/bash"; }), "/bin/bash");
    EXPECT_EQ(choose_shell([](const std::string&) { return false; }), "/bin/sh");
    EXPECT_TRUE(default_shell().starts_with("/"));
}

}  // namespace
}  // namespace talvo::platform::pty
