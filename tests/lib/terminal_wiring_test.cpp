// The embedded terminal as the application wires it, on the real shell:
// through the dispatcher, its output as "terminal:data" events on the
// recording shell.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_harness.hpp"
#include "config/json_value.hpp"
#include "lib/setup.hpp"
#include "platform/pty/pty.hpp"
#include "terminal/terminal.hpp"
#include "support/child_processes.hpp"

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHarness;
namespace shell = platform::shell;

class TerminalWiringTest : public ::testing::Test {
protected:
    TerminalWiringTest() : h_(subsystems()) { state_ = h_.manage_state(); }
    ~TerminalWiringTest() override {
        (void)h_.answer("terminal_kill");
        // A shell the commands could not end must not hold the runtime's end.
        if (leader_ > 0) ::kill(-leader_, SIGKILL);
    }

    Subsystems subsystems() {
        fs::create_directories(work_.path() / "home");
        Subsystems s;
        s.ptys = platform::pty::make_linux_pty_system();
        s.environment = std::make_shared<const platform::process::Environment>(platform::process::Environment(
            {"PATH=/usr/bin:/bin", "HOME=" + (work_.path() / "home").string(), "LANG=C.UTF-8"}));
        return s;
    }

    void expect_null(const char* name, const std::string& payload = "{}") {
        auto a = h_.answer(name, payload);
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        EXPECT_EQ(a.text, "null") << name;
    }
    void type(const std::string& text) {
        std::string data = "[";
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i) data += ",";
            data += std::to_string(static_cast<unsigned char>(text[i]));
        }
        expect_null("terminal_write", R"({"data":)" + data + "]}");
    }

    // Every chunk sent so far, decoded.
    std::vector<std::string> chunks() const {
        std::vector<std::string> out;
        for (const auto& e : h_.shell->emits()) {
            if (e.event != "terminal:data") continue;
            auto v = json::parse_value(e.payload);
            std::string bytes;
            if (v.ok() && v->is_array()) {
                for (const auto& b : *v) bytes += static_cast<char>(b.get<int>());
            }
            out.push_back(std::move(bytes));
        }
        return out;
    }
    std::string output() const {
        std::string all;
        for (const auto& c : chunks()) all += c;
        return all;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits until no chunk has come for `quiet`.
    std::size_t settle(std::chrono::milliseconds quiet = 300ms) const {
        std::size_t seen = chunks().size();
        for (auto last = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - last < quiet;) {
            std::this_thread::sleep_for(10ms);
            if (const auto now = chunks().size(); now != seen) {
                seen = now;
                last = std::chrono::steady_clock::now();
            }
        }
        return seen;
    }

    // The running shell's process id; -1 without a session, 0 while a
    // command holds the session.
    pid_t shell() {
        auto guard = state_->terminal->try_lock();
        if (!guard) return 0;
        return **guard ? (**guard)->pty->process_id() : -1;
    }

    // A paste the shell does not read: `sleep 600` runs in the foreground,
    // 30 KB of lines are sent without waiting for the answer (which comes
    // only once they are written), and the terminal has echoed the start of
    // them, so the paste is being written.
    void paste_into_sleep() {
        expect_null("terminal_spawn");
        leader_ = shell();
        type("sleep 600\r");
        ASSERT_TRUE(eventually([&] { return test::processes_in_session(leader_, "sleep") == 1; }));
        std::string data = "[";
        for (int line = 0; line < 384; ++line) {
            for (int i = 0; i < 79; ++i) data += "120,";
            data += line == 383 ? "10]" : "10,";
        }
        shell::CommandCall paste{"terminal_write", R"({"data":)" + data + "}", "main", [this](bool ok, std::string) {
                                     pasted_ok_ = ok;
                                     pasted_ = true;
                                 }};
        ASSERT_TRUE(h_.dispatcher->invoke(std::move(paste)));
        ASSERT_TRUE(wait_for(std::string(79, 'x'))) << output();
        EXPECT_FALSE(pasted_.load()) << "the whole paste fitted: nothing waits";
    }

    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    testing::TempDir work_;
    AppHarness h_;
    std::shared_ptr<AppState> state_;
    std::atomic<bool> pasted_{false}, pasted_ok_{false};
    pid_t leader_ = -1;
};

TEST_F(TerminalWiringTest, WhatIsTypedRunsInTheShellAndItsOutputComesBack) {
    expect_null("terminal_spawn");
    type("echo round-$((40+2))-trip\r");
    EXPECT_TRUE(wait_for("round-42-trip")) << output();
}

TEST_F(TerminalWiringTest, TheShellSeesTheSizeOfTheLastResize) {
    expect_null("terminal_spawn");
    type("stty size\r");
    EXPECT_TRUE(wait_for("24 80")) << output();
    expect_null("terminal_resize", R"({"cols":120,"rows":30})");
    type("stty size\r");
    EXPECT_TRUE(wait_for("30 120")) << output();
}

TEST_F(TerminalWiringTest, TenThousandBytesArriveInChunksOfAtMost4096ThatJoinBackExactly) {
    std::string pattern;
    for (int i = 0; i < 10000; ++i) pattern += static_cast<char>('a' + i % 26);
    const fs::path file = work_.path() / "data";
    std::ofstream(file) << "<<S>>" << pattern << "<<E>>";
    expect_null("terminal_spawn");
    type("cat " + file.string() + "\r");
    ASSERT_TRUE(wait_for("<<E>>")) << output();

    const auto parts = chunks();
    const std::string all = output();
    const auto begin = all.find("<<S>>") + 5;
    const auto end = all.find("<<E>>");
    EXPECT_EQ(all.substr(begin, end - begin), pattern);
    std::size_t at = 0;
    int spanning = 0;
    for (const auto& c : parts) {
        EXPECT_LE(c.size(), 4096u);
        if (at < end && at + c.size() > begin) ++spanning;
        at += c.size();
    }
    EXPECT_GE(spanning, 3);
}

// The terminal lives in the Feishu window, whose page's clean-up kills it;
// a window destroyed from outside never runs that clean-up.
TEST_F(TerminalWiringTest, AFeishuWindowDestroyedEndsItsTerminal) {
    follow_window_closes(*h_.shell, *h_.app);
    h_.shell->add_window("feishu");
    expect_null("terminal_spawn");
    leader_ = shell();
    ASSERT_GT(leader_, 0);
    type("sleep 100\r");
    ASSERT_TRUE(eventually([&] { return test::processes_in_session(leader_, "sleep") == 1; }));
    h_.shell->destroy_window("feishu");
    EXPECT_TRUE(eventually([&] { return shell() == -1; })) << "the terminal still runs";
    EXPECT_TRUE(eventually([&] { return test::processes_in_session(leader_, "sleep") == 0; })) << "sleep still runs";
}

TEST_F(TerminalWiringTest, CtrlCAfterAPasteTheProgramDoesNotReadInterruptsItAndTheShellGoesOn) {
    paste_into_sleep();
    const pid_t leader = leader_;
    // Resizing is not held up either.
    expect_null("terminal_resize", R"({"cols":100,"rows":30})");
    expect_null("terminal_write", R"({"data":[3]})");
    EXPECT_TRUE(eventually([&] { return test::processes_in_session(leader, "sleep") == 0; }))
        << "sleep still runs";
    EXPECT_TRUE(eventually([&] { return pasted_.load(); })) << "the paste was never answered";
    EXPECT_TRUE(pasted_ok_.load());
    // The rest of the paste is gone; what is typed now runs.
    type("echo after-$((40+2))\r");
    EXPECT_TRUE(wait_for("after-42")) << output();
    EXPECT_EQ(shell(), leader);
}

TEST_F(TerminalWiringTest, QuittingDuringAPasteTheProgramDoesNotReadEndsTheShell) {
    paste_into_sleep();
    const pid_t leader = leader_;
    terminal::stop_terminal_at_exit(*state_->terminal);
    EXPECT_EQ(::kill(leader, 0), -1) << "the shell still runs";
    // Killed with it, sleep is gone once it has taken the signal.
    EXPECT_TRUE(eventually([&] { return test::processes_in_session(leader, "sleep") == 0; }));
    EXPECT_EQ(shell(), -1);
    EXPECT_TRUE(eventually([&] { return pasted_.load(); }));
    EXPECT_EQ(test::zombie_children(), 0);
}

TEST_F(TerminalWiringTest, AfterTheShellExitsNoEventComesAndKillStillAnswersNull) {
    expect_null("terminal_spawn");
    type("exit\r");
    // The line as typed, then the shell's own word as it leaves.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto exits = [&] {
        const std::string all = output();
        int n = 0;
        for (auto at = all.find("exit"); at != std::string::npos; at = all.find("exit", at + 1)) ++n;
        return n;
    };
    while (exits() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(exits(), 2) << output();
    const auto settled = settle();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(chunks().size(), settled);
    expect_null("terminal_kill");
    expect_null("terminal_kill");
    EXPECT_EQ(test::zombie_children(), 0);
}

TEST_F(TerminalWiringTest, RespawningLeavesNoShellBehind) {
    for (int i = 0; i < 3; ++i) expect_null("terminal_spawn");
    type("echo still-$((1+1))\r");
    EXPECT_TRUE(wait_for("still-2"));
    expect_null("terminal_kill");
    EXPECT_EQ(test::zombie_children(), 0);
    expect_null("terminal_write", R"({"data":[104,105,13]})");
}

TEST_F(TerminalWiringTest, OutOfRangeArgumentsAreRefusedBeforeTheCommandRuns) {
    struct Row {
        const char* name;
        const char* payload;
        const char* starts;
    } rows[] = {
        {"terminal_resize", R"({"cols":70000,"rows":30})", "invalid args `cols` for command `terminal_resize`: "},
        {"terminal_resize", R"({"cols":80,"rows":-1})", "invalid args `rows` for command `terminal_resize`: "},
        {"terminal_write", R"({"data":[256]})", "invalid args `data` for command `terminal_write`: "},
        {"terminal_write", R"({"data":"hi"})", "invalid args `data` for command `terminal_write`: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.payload);
        auto a = h_.answer(row.name, row.payload);
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with(row.starts)) << a.text;
    }
}

TEST(TerminalWiring, WithoutThePseudoTerminalFacilitySpawnIsNotAvailable) {
    AppHarness h;
    h.manage_state();
    auto a = h.answer("terminal_spawn");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "command terminal_spawn is not available yet in this build");
    EXPECT_EQ(h.answer("terminal_kill").text, "null");
}

}  // namespace
}  // namespace talvo::lib
