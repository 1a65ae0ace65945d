// The terminal's commands over scripted pseudo-terminals: the shell's PATH,
// the output events, the session's life under spawn, write, resize and
// kill, and the failure texts.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "platform/pty/fake_pty.hpp"
#include "runtime/runtime.hpp"
#include "terminal/terminal.hpp"

namespace talvo::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::pty::FakePty;
using platform::pty::FakePtySystem;
using platform::process::Environment;

// ---- The shell's PATH ----------------------------------------------------------

struct EnvRow {
    const char* name;
    std::vector<std::string> env;
    // Its bin folder leads the PATH; nullopt leaves that entry out.
    std::optional<fs::path> managed_root;
    // The npm folders are added only if listed here. The managed root's bin and ~/.local/bin are
    // expected without being listed.
    std::vector<std::string> folders;  // what exists
    std::string path;                  // the shell's PATH
    // The added folders as a list of quoted strings, where a quote inside a name is escaped with a
    // backslash.
    std::string extra;                 // as logged
};

// The expected order is the managed root's bin, ~/.local/bin, ~/.npm-global/bin, the npm prefix's
// bin, then the old PATH. With PATH=/bin and a prefix of /h/.npm-global, the last two folders
// coincide and appear once. An unset or empty PATH must leave no trailing colon, because a shell
// reads an empty entry as the current directory.
TEST(TerminalEnv, ThePathLeadsWithTheToolsFoldersAndNeverEndsInAnEmptyEntry) {
    // The byte 0xff occurs nowhere in valid UTF-8. A folder built from such a name is expected to
    // be left out, while the others still go in.
    const std::string not_utf8 = "/h\xff";
    const EnvRow rows[] = {
        {"every folder", {"PATH=/usr/bin:/bin", "HOME=/h", "npm_config_prefix=/p"}, fs::path("/app"),
         {"/h/.npm-global/bin", "/p/bin"}, "/app/bin:/h/.local/bin:/h/.npm-global/bin:/p/bin:/usr/bin:/bin",
         R"(["/app/bin", "/h/.local/bin", "/h/.npm-global/bin", "/p/bin"])"},
        {"npm folders missing", {"PATH=/usr/bin", "HOME=/h", "npm_config_prefix=/p"}, fs::path("/app"), {},
         "/app/bin:/h/.local/bin:/usr/bin", R"(["/app/bin", "/h/.local/bin"])"},
        {"the prefix is the usual folder", {"PATH=/bin", "HOME=/h", "npm_config_prefix=/h/.npm-global"}, std::nullopt,
         {"/h/.npm-global/bin"}, "/h/.local/bin:/h/.npm-global/bin:/bin", R"(["/h/.local/bin", "/h/.npm-global/bin"])"},
        {"no managed root, no home", {"PATH=/usr/bin:/bin"}, std::nullopt, {}, "/usr/bin:/bin", "[]"},
        {"PATH unset", {"HOME=/h"}, fs::path("/app"), {}, "/app/bin:/h/.local/bin",
         R"(["/app/bin", "/h/.local/bin"])"},
        {"PATH empty", {"PATH=", "HOME=/h"}, fs::path("/app"), {}, "/app/bin:/h/.local/bin",
         R"(["/app/bin", "/h/.local/bin"])"},
        {"home not UTF-8", {"PATH=/bin", "HOME=" + not_utf8}, fs::path("/app"), {}, "/app/bin:/bin", R"(["/app/bin"])"},
        {"managed root not UTF-8", {"PATH=/bin"}, fs::path("/a\xff"), {}, "/bin", "[]"},
        {"a quote in a folder", {"PATH=/bin"}, fs::path("/a \"b\""), {}, "/a \"b\"/bin:/bin", R"(["/a \"b\"/bin"])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::pty::Command command{"/bin/bash", {}, Environment(row.env)};
        // A variable the function has no business with, set so that the check below can show it
        // survives.
        command.environment.set("PATHEXT", ".EXE");
        const auto folders = row.folders;
        // The capture has to exist before the call, as it is the call's log record that is
        // examined.
        log::ScopedCapture capture;
        // The row decides which folders exist, so the result does not depend on the machine's
        // disk.
        terminal_env(command, row.managed_root, [&](const fs::path& p) {
            return std::find(folders.begin(), folders.end(), p.string()) != folders.end();
        });
        EXPECT_EQ(command.environment.get("PATH"), row.path);
        // Everything else is left as it was.
        EXPECT_EQ(command.environment.get("PATHEXT"), ".EXE");
        std::vector<std::string> infos;
        for (const auto& r : capture.records()) {
            if (r.target == "talvo_lib::terminal" && r.level == log::Level::Info) infos.push_back(r.message);
        }
        // Comparing whole vectors also checks the count: one info record per call, even when
        // nothing was added and the list reads [].
        EXPECT_EQ(infos, std::vector<std::string>{"terminal: augmented PATH extra=" + row.extra});
    }
}

TEST(TerminalEnv, NoPathextIsAdded) {
    platform::pty::Command command{"/bin/sh", {}, Environment({"PATH=/bin"})};
    // Each folder is said to exist here, so a missing PATHEXT cannot be put down to a skipped
    // folder.
    terminal_env(command, fs::path("/app"), [](const fs::path&) { return true; });
    EXPECT_EQ(command.environment.get("PATHEXT"), std::nullopt);
}

// The input covers both ends of the byte range, 0 and 255, and a newline, which must come out as
// the number 10 and not as a line break.
TEST(TerminalData, ThePayloadIsTheBytesAsDecimalNumbersWithoutSpaces) {
    const std::vector<std::uint8_t> none, bytes{0, 97, 98, 255, 10};
    EXPECT_EQ(data_payload(none), "[]");
    EXPECT_EQ(data_payload(bytes), "[0,97,98,255,10]");
}

// ---- The commands ----------------------------------------------------------------

class TerminalTest : public ::testing::Test {
protected:
    TerminalTest() : rt_(runtime::Runtime::Options{2, 8, 1.0}) {}
    // The session is ended while the runtime can still run the kill, and the runtime is shut down
    // before the members go, since the emit callback uses this fixture's mutex and event list. A
    // test that has killed its session already loses nothing, as killing an empty slot answers
    // null.
    ~TerminalTest() override {
        rt_.block_on(terminal_kill(slot_));
        rt_.shutdown(5s);
    }

    // Contexts made here share one fake system, so a test's first spawn is terminal(0) and its
    // second is terminal(1).
    SpawnContext context() {
        SpawnContext c;
        c.ptys = ptys_;
        c.environment = Environment({"PATH=/usr/bin:/bin", "HOME=/h"});
        c.managed_root = fs::path("/app");
        // No folder exists, so the npm folders drop out and the shell's PATH is the same on any
        // machine.
        c.is_folder = [](const fs::path&) { return false; };
        c.shell = "/bin/test-shell";
        c.emit = [this](std::string_view payload) {
            // Output can arrive on a runtime thread while the test thread reads the list. The
            // payload is only a view, so its text is copied into the vector.
            std::lock_guard lock(m_);
            events_.emplace_back(payload);
        };
        return c;
    }

    // Blocks the test thread until the command has answered. Tests that need commands to overlap
    // use rt_.spawn and join later.
    CommandAnswer spawn() { return rt_.block_on(terminal_spawn(slot_, context())); }
    static std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
    CommandAnswer write(std::string bytes) {
        return rt_.block_on(terminal_write(slot_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    }
    CommandAnswer resize(std::uint16_t cols, std::uint16_t rows) {
        return rt_.block_on(terminal_resize(slot_, cols, rows));
    }
    CommandAnswer kill() { return rt_.block_on(terminal_kill(slot_)); }

    // Returns a copy, so a test can examine it without the lock while more output arrives.
    std::vector<std::string> events() {
        std::lock_guard lock(m_);
        return events_;
    }
    // Waits until `n` events arrived (or ten seconds passed).
    std::vector<std::string> wait_for_events(std::size_t n) {
        // A timeout is not reported here: the list may then be shorter than `n`, so callers check
        // its size before indexing.
        eventually([&] { return events().size() >= n; });
        return events();
    }
    // Polls each millisecond and gives up quietly after ten seconds. What was waited for has to be
    // checked afterwards if the test depends on it.
    template <class F>
    static void eventually(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    // Terminals are numbered in the order they were started; at() throws if that spawn never took
    // place.
    std::shared_ptr<FakePty> terminal(std::size_t i) const { return ptys_->terminals().at(i); }
    bool has_session() {
        // The guard holds the slot's lock until the function returns, so the pointer is not read
        // while a command is replacing it.
        auto guard = slot_->blocking_lock();
        return *guard != nullptr;
    }
    // How many writes wait behind the one being written.
    std::size_t waiting_input() {
        auto guard = slot_->blocking_lock();
        if (!*guard) return 0;
        // The slot's lock is held around the queue's own lock, which keeps the session from being
        // taken out of the slot during the count.
        std::lock_guard lock((*guard)->input.m);
        return (*guard)->input.waiting.size();
    }

    runtime::Runtime rt_;
    std::shared_ptr<FakePtySystem> ptys_ = std::make_shared<FakePtySystem>();
    // Holds the running session, or null when there is none; the commands of a test all work on
    // this one slot.
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
    std::mutex m_;
    std::vector<std::string> events_;
};

void expect_null(const CommandAnswer& a) {
    // The answer's text is printed on failure because it carries the error message.
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
}

TEST_F(TerminalTest, SpawnStartsTheShellAt24By80AndSendsEachReadAsOneEvent) {
    expect_null(spawn());
    ASSERT_EQ(ptys_->commands().size(), 1u);
    const auto command = ptys_->commands()[0];
    EXPECT_EQ(command.program, "/bin/test-shell");
    EXPECT_TRUE(command.args.empty());
    // Folders are added in front of the context's own PATH, here the managed root's and the
    // home's.
    EXPECT_EQ(command.environment.get("PATH"), "/app/bin:/h/.local/bin:/usr/bin:/bin");
    ASSERT_EQ(terminal(0)->sizes().size(), 1u);
    EXPECT_EQ(terminal(0)->sizes()[0].rows, 24);
    EXPECT_EQ(terminal(0)->sizes()[0].cols, 80);

    terminal(0)->feed("ab");
    // More than one read can take: the 5000 bytes are expected as 4096 and then 904.
    terminal(0)->feed(std::string(5000, 'x'));
    const auto got = wait_for_events(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "[97,98]");
    // A payload has one comma fewer than it has numbers, so commas plus one is the byte count.
    EXPECT_EQ(std::count(got[1].begin(), got[1].end(), ',') + 1, 4096);
    EXPECT_EQ(std::count(got[2].begin(), got[2].end(), ',') + 1, 904);
}

TEST_F(TerminalTest, TheOutputsEndIsNotAnnouncedAndTheSessionStaysUntilKilled) {
    expect_null(spawn());
    terminal(0)->feed("bye");
    terminal(0)->end();
    ASSERT_EQ(wait_for_events(1).size(), 1u);
    // The absence of an event cannot be waited for, so the test leaves a short time in which a
    // wrong one could show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(has_session());
    expect_null(kill());
    EXPECT_EQ(terminal(0)->kills(), 1);
    EXPECT_FALSE(has_session());
    // The slot is empty by now, and killing again still answers null.
    expect_null(kill());
}

TEST_F(TerminalTest, ASecondSpawnEndsTheFirstShellBeforeStartingItsOwn) {
    expect_null(spawn());
    // The first reader should be sitting in its read when the second spawn comes, so that the test
    // covers ending a reader that is blocked.
    eventually([&] { return terminal(0)->reading(); });
    expect_null(spawn());
    ASSERT_EQ(ptys_->terminals().size(), 2u);
    EXPECT_TRUE(terminal(0)->closed());
    EXPECT_EQ(terminal(0)->kills(), 1);
    EXPECT_EQ(terminal(1)->kills(), 0);
    // The first reader has let go of its terminal.
    eventually([&] { return !terminal(0)->reading(); });
    // The wait above gives up silently, so the result is checked here.
    EXPECT_FALSE(terminal(0)->reading());
    // Input goes to the session now in the slot; the displaced terminal must see none of it.
    expect_null(write("x"));
    EXPECT_EQ(terminal(0)->written(), "");
    EXPECT_EQ(terminal(1)->written(), "x");
}

TEST_F(TerminalTest, OverlappingSpawnsBothAnswerNullAndTheDisplacedShellIsEndedToo) {
    // The delay keeps both spawns under way at once, so that each can start a shell before the
    // other has finished.
    ptys_->delay_spawn(100ms);
    auto first = rt_.spawn(terminal_spawn(slot_, context()));
    auto second = rt_.spawn(terminal_spawn(slot_, context()));
    expect_null(first.blocking_join().value());
    expect_null(second.blocking_join().value());
    ASSERT_EQ(ptys_->terminals().size(), 2u);
    // Either spawn may finish last and keep the slot, so the test counts the kills of both
    // terminals: one for the displaced shell now, and two after the final kill.
    EXPECT_EQ(terminal(0)->kills() + terminal(1)->kills(), 1);
    expect_null(kill());
    EXPECT_EQ(terminal(0)->kills() + terminal(1)->kills(), 2);
}

TEST_F(TerminalTest, AFailedSpawnAnswersTheTerminalsTextAfterEndingTheRunningShell) {
    // A running shell comes first, to show that the failed spawn does not bring it back: it has
    // been killed and the slot is left empty.
    expect_null(spawn());
    ptys_->fail_spawn("out of pseudo-terminals (os error 24)");
    const auto failed = spawn();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "out of pseudo-terminals (os error 24)");
    EXPECT_EQ(terminal(0)->kills(), 1);
    EXPECT_FALSE(has_session());
    // With the slot empty the text is dropped and the answer is still null, not an error.
    expect_null(write("lost"));
    EXPECT_EQ(terminal(0)->written(), "");
}

TEST_F(TerminalTest, WithoutASessionWriteResizeAndKillDoNothingAndAnswerNull) {
    expect_null(write("hi\r"));
    expect_null(resize(120, 30));
    expect_null(kill());
    // The second half repeats the commands after a session has come and gone, which must behave
    // like a slot that never had one.
    expect_null(spawn());
    expect_null(kill());
    expect_null(write("hi\r"));
    expect_null(resize(120, 30));
    EXPECT_EQ(terminal(0)->written(), "");
    // The one size is the 24 by 80 of the start; neither resize reached the terminal.
    EXPECT_EQ(terminal(0)->sizes().size(), 1u);
}

TEST_F(TerminalTest, WritesReachTheShellInOrderAndAFailedWriteLeavesTheSession) {
    expect_null(spawn());
    expect_null(write("hi\r"));
    // An empty write is answered like any other and adds nothing to what the shell gets.
    expect_null(write(""));
    expect_null(write("\x03"));
    EXPECT_EQ(terminal(0)->written(), "hi\r\x03");

    terminal(0)->fail_writes("Input/output error (os error 5)");
    const auto failed = write("lost");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Input/output error (os error 5)");
    // Lifts the failure. The next write works in the same session, so an ordinary error does no
    // lasting harm, unlike the abnormal one in the next test.
    terminal(0)->fail_writes(std::nullopt);
    expect_null(write("again"));
    // The literal is split because a hex escape takes in all hex digits that follow, and the 'a'
    // of "again" is one.
    EXPECT_EQ(terminal(0)->written(), "hi\r\x03" "again");
}

TEST_F(TerminalTest, AWriteThatFailsAbnormallyMarksTheWriterForTheRestOfTheSession) {
    expect_null(spawn());
    // An exception instead of an error answer: the first write reports the exception's text, and
    // later ones are refused.
    terminal(0)->throw_on_write(true);
    const auto broken = write("a");
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.text.find("the fake terminal's write failed abnormally"), std::string::npos) << broken.text;
    // The terminal itself works again from here on, so the refusals that follow come from the
    // session's mark. Two rounds show that being refused does not clear it.
    terminal(0)->throw_on_write(false);
    for (int i = 0; i < 2; ++i) {
        const auto refused = write("b");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, "poisoned lock: another task failed inside");
    }
    EXPECT_EQ(terminal(0)->written(), "");
    // A new session has a writer of its own.
    expect_null(spawn());
    expect_null(write("c"));
    EXPECT_EQ(terminal(1)->written(), "c");
}

// A shell that reads nothing: its input waits, and nothing else does.
TEST_F(TerminalTest, AWriteWaitingForRoomHoldsUpOnlyLaterInputAndTheInterruptKeyDropsItAll) {
    expect_null(spawn());
    // Byte 3 is what Ctrl+C sends, written as "\x03" below.
    terminal(0)->set_interrupt_key(3);
    terminal(0)->hold_writes(true);
    auto pasted = rt_.spawn(terminal_write(slot_, bytes("pasted text")));
    // The first write must be in progress before the second starts; otherwise either could be the
    // one that waits.
    eventually([&] { return terminal(0)->writing(); });
    auto typed = rt_.spawn(terminal_write(slot_, bytes("typed")));
    // One, not two: the write in progress has left the queue and is not counted.
    eventually([&] { return waiting_input() == 1; });
    // Resizing and the interrupt key go through at once.
    expect_null(resize(100, 30));
    // The key overtakes both writes. If it queued behind them, this call would not return while
    // the terminal holds its writes.
    expect_null(write("\x03"));
    for (auto* pending : {&pasted, &typed}) {
        auto answer = pending->blocking_join();
        ASSERT_TRUE(answer);
        // Input dropped by the key is answered with null as if it had been written, so the caller
        // sees no error.
        expect_null(answer.value());
    }
    // Nothing of the pasted or typed text got through, and the terminal was told once to discard
    // its input.
    EXPECT_EQ(terminal(0)->written(), "\x03");
    EXPECT_EQ(terminal(0)->discards(), 1);
    EXPECT_EQ(terminal(0)->sizes().back().cols, 100);
    // Input after the key reaches the shell again, in order.
    expect_null(write("next"));
    EXPECT_EQ(terminal(0)->written(), "\x03next");
}

TEST_F(TerminalTest, AnyOtherKeyWaitsItsTurnAndKillingEndsTheWaitingWrites) {
    expect_null(spawn());
    terminal(0)->set_interrupt_key(3);
    terminal(0)->hold_writes(true);
    auto pasted = rt_.spawn(terminal_write(slot_, bytes("pasted")));
    eventually([&] { return terminal(0)->writing(); });
    auto typed = rt_.spawn(terminal_write(slot_, bytes("q")));
    // The interrupt key counts only as a write of that single byte; two of them in one write wait
    // like any other text.
    auto two_bytes = rt_.spawn(terminal_write(slot_, bytes("\x03\x03")));
    // The lone q and the two-byte write are both queued behind the paste, so neither was taken for
    // the key.
    eventually([&] { return waiting_input() == 2; });
    expect_null(kill());
    for (auto* pending : {&pasted, &typed, &two_bytes}) {
        auto answer = pending->blocking_join();
        ASSERT_TRUE(answer);
        expect_null(answer.value());
    }
    EXPECT_EQ(terminal(0)->written(), "");
    // Ending the session releases the waiting writes by another way than the key, so no discard is
    // recorded.
    EXPECT_EQ(terminal(0)->discards(), 0);
    EXPECT_EQ(terminal(0)->kills(), 1);
}

TEST_F(TerminalTest, TheExitHookEndsASessionWhoseShellReadsNothing) {
    expect_null(spawn());
    terminal(0)->hold_writes(true);
    auto pasted = rt_.spawn(terminal_write(slot_, bytes("pasted")));
    eventually([&] { return terminal(0)->writing(); });
    // Called directly on the test thread and not through the runtime. It has to come back although
    // a write is stuck in the terminal.
    stop_terminal_at_exit(*slot_);
    EXPECT_EQ(terminal(0)->kills(), 1);
    EXPECT_FALSE(has_session());
    auto answer = pasted.blocking_join();
    ASSERT_TRUE(answer);
    // The stuck write is released by the hook and answers null rather than staying blocked.
    expect_null(answer.value());
}

TEST_F(TerminalTest, ResizeGivesRowsAndColumnsUnswappedRefusesAnEmptySizeOrTheTerminalsText) {
    // One zero is enough for a refusal, and the size is checked before the session is looked for:
    // other sizes answer null without one.
    for (auto [cols, rows] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {0, 30}, {120, 0}}) {
        const auto refused = resize(cols, rows);
        EXPECT_FALSE(refused.ok) << "without a session";
        EXPECT_EQ(refused.text, "invalid terminal size: " + std::to_string(cols) + " columns, " +
                                    std::to_string(rows) + " rows");
    }
    expect_null(spawn());
    expect_null(resize(120, 30));
    // The largest 16-bit value passes unchanged, and with such unequal numbers a swap of rows and
    // columns would show.
    expect_null(resize(1, 65535));
    EXPECT_EQ(resize(0, 0).text, "invalid terminal size: 0 columns, 0 rows");
    const auto sizes = terminal(0)->sizes();
    // The starting size and the two accepted ones; the refused 0 by 0 never reached the terminal.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[1].rows, 30);
    EXPECT_EQ(sizes[1].cols, 120);
    EXPECT_EQ(sizes[2].rows, 65535);
    EXPECT_EQ(sizes[2].cols, 1);
    terminal(0)->fail_resizes("Inappropriate ioctl for device (os error 25)");
    const auto failed = resize(80, 24);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Inappropriate ioctl for device (os error 25)");
}

TEST_F(TerminalTest, TheExitHookEndsAnIdleSession) {
    expect_null(spawn());
    stop_terminal_at_exit(*slot_);
    EXPECT_EQ(terminal(0)->kills(), 1);
    EXPECT_TRUE(terminal(0)->closed());
    EXPECT_FALSE(has_session());
    // A second call finds the slot empty and must cope with that.
    stop_terminal_at_exit(*slot_);
}

}  // namespace
}  // namespace talvo::terminal
