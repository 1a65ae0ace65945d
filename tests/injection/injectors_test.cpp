// The clipboard and keyboard injectors against the virtual desktop, on a
// runtime at a tenth of real time.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <numeric>
#include <thread>

#include "base/logging.hpp"
#include "desk_fixture.hpp"
#include "injection/injectors.hpp"

namespace talvo::injection {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.1;

std::size_t count(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> warnings(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn && r.target == "talvo_lib::injection") out.push_back(r.message);
    }
    return out;
}

Result<void> paste(Desk& d, std::string text) {
    return d.on_pool([&d, text] { return inject_via_clipboard(text, *d.shell, d.desk); });
}

Result<void> paste_on(Desk& d, std::string text, const std::shared_ptr<ClipboardLoan>& loan) {
    return d.on_pool([&d, text, loan] { return inject_via_clipboard(text, *d.shell, d.desk, PasteChord::ControlV, loan); });
}

// Waits in real time for what the injectors do on their own threads.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool logged(const log::ScopedCapture& capture, std::string_view message) {
    for (const auto& r : capture.records()) {
        if (r.message == message) return true;
    }
    return false;
}

TEST(ClipboardInjector, PastesTheTextAndPutsTheOldTextBackAfterTheRestoreDelay) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit("abc");
    d.shell->set_clipboard("old");
    auto r = paste(d, "new");
    const auto returned = Clock::now();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(d.desk->field_text(), "abcnew");
    EXPECT_EQ(d.shell->clipboard(), "old");
    EXPECT_EQ(d.desk->log(), (Lines{"create", "press Control", "click v", "paste new", "release Control"}));
    // The restore comes after the (scaled) delay, not with the paste.
    const auto pasted = d.desk->logged_at("paste new");
    ASSERT_TRUE(pasted);
    EXPECT_GE(returned - *pasted, std::chrono::duration_cast<Clock::duration>(kRestoreDelay * kScale * 0.9));
    const Lines calls = d.shell->calls();
    EXPECT_EQ(calls.back(), "clipboard write old");
}

// An application busy when the keys came fetches the text late; put back
// before that, the old text is what it pastes.
TEST(ClipboardInjector, TheOldTextGoesBackOnlyOnceTheApplicationFetchedThePastedOne) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.shell->count_clipboard_fetches();
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    d.desk->ignore_input(true);  // takes the keys, has not fetched yet
    auto pasted = std::async(std::launch::async, [&] { return paste(d, "new"); });
    // Asked before the paste, and twice since: it waits for the fetch.
    const auto deadline = Clock::now() + 10s;
    while (d.shell->clipboard_fetch_queries() < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(d.shell->clipboard(), "new");
    d.shell->clipboard_fetched();
    ASSERT_TRUE(pasted.get());
    EXPECT_EQ(d.shell->clipboard(), "old");

    // A fetch that came with the keys: put back after the delay, no waiting.
    d.desk->ignore_input(false);
    const int queries = d.shell->clipboard_fetch_queries();
    ASSERT_TRUE(paste(d, "new"));
    EXPECT_EQ(d.shell->clipboard_fetch_queries() - queries, 2);
    EXPECT_EQ(d.shell->clipboard(), "old");

    // None ever comes: nothing landed; put back after the limit all the same.
    d.desk->ignore_input(true);
    log::ScopedCapture capture;
    const auto start = Clock::now();
    auto r = paste(d, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Injection error: No application fetched the pasted text within 5200ms");
    EXPECT_GE(Clock::now() - start, std::chrono::duration_cast<Clock::duration>((kRestoreDelay + kFetchLimit) * kScale * 0.9));
    EXPECT_EQ(d.shell->clipboard(), "old");
    EXPECT_EQ(warnings(capture), (Lines{"the pasted text was not fetched within 5000ms; putting the old text back"}));
}

// The keys went out to an application busy with something else, and the
// next dictation pastes into another one meanwhile. Whatever the clipboard
// holds when the busy one gets to it is what it pastes: the next paste
// writes only once that application fetched, so each gets its own text, and
// what comes back in the end is what the user had before the first.
TEST(ClipboardInjector, TheNextPasteWritesOnlyOnceTheEarlierOnesLateApplicationFetched) {
    Desk d(0.5);  // the first's 5.2 s become 2.6 s: room for a busy machine before its late fetch
    MainLoop loop(d.shell);
    d.shell->count_clipboard_fetches();
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    auto loan = std::make_shared<ClipboardLoan>();
    d.desk->ignore_input(true);  // the busy application: it takes the keys, fetches later
    auto first = std::async(std::launch::async, [&] { return paste_on(d, "first", loan); });
    ASSERT_TRUE(eventually([&] { return d.desk->count("click v") == 1; }));

    d.desk->ignore_input(false);  // the next application fetches at its keys
    log::ScopedCapture capture;
    auto second = std::async(std::launch::async, [&] { return paste_on(d, "second", loan); });
    ASSERT_TRUE(eventually([&] { return logged(capture, "Waiting for an earlier paste's text to be fetched (at most 5200ms)") ||
                                        d.desk->count("click v") == 2; }));
    // The busy application gets to its paste now.
    const auto fetched_late = d.shell->clipboard();
    d.shell->clipboard_fetched();
    EXPECT_EQ(fetched_late, "first");

    auto r2 = second.get();
    EXPECT_TRUE(r2) << r2.error().display();
    auto r1 = first.get();
    EXPECT_TRUE(r1) << r1.error().display();
    EXPECT_EQ(d.desk->field_text(), "second");
    EXPECT_EQ(d.shell->clipboard(), "old");
    // Put back once after the second's text, at its end. The first's own
    // restore may see the late fetch before the second takes it over, and
    // then puts the old text back before the second saves it.
    const Lines calls = d.shell->calls();
    const auto second_written = std::find(calls.begin(), calls.end(), "clipboard write second");
    ASSERT_NE(second_written, calls.end());
    EXPECT_EQ(std::count(second_written, calls.end(), "clipboard write old"), 1);
    EXPECT_LE(std::count(calls.begin(), second_written, "clipboard write old"), 1);
    EXPECT_TRUE(loan->quiet_mark());
}

// The clipboard held "old", and the applications' fetches are counted.
struct PasteOverAnEarlierOne {
    PasteOverAnEarlierOne() {
        d.shell->count_clipboard_fetches();
        d.desk->focus_edit();
        d.shell->set_clipboard("old");
    }
    // "first", its keys out to a busy application that has not fetched it,
    // pasted by nothing that settles it.
    Result<std::optional<SentPaste>> unsettled_first() {
        d.desk->ignore_input(true);
        return d.on_pool([this] {
            PasteAttempts attempts;
            return send_clipboard_paste("first", *d.shell, d.desk, PasteChord::ControlV, loan,
                                        keys_up_within_limit(*d.shell), attempts);
        });
    }

    Desk d{kScale};
    MainLoop loop{d.shell};
    std::shared_ptr<ClipboardLoan> loan = std::make_shared<ClipboardLoan>();
};

// An earlier paste whose insertion no longer settles it (nothing will put
// its texts back) and whose text nobody fetched: the next paste waits its own
// full limit for that fetch, then takes the restore over. Every fetch counts,
// whoever made it, so the old text goes back only once a fetch came for
// each paste (or the limit passed): the first fetch after the second's keys
// may be the late application's, and the second's own may still be coming.
TEST(ClipboardInjector, APasteOverAnEarlierUnfetchedOneWaitsForAFetchForEachBeforeTheOldTextGoesBack) {
    PasteOverAnEarlierOne p;
    Desk& d = p.d;
    const auto& loan = p.loan;
    EXPECT_TRUE(loan->quiet_mark());
    auto first = p.unsettled_first();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(*first) << "no key was down, so the keys went out";
    EXPECT_FALSE(loan->quiet_mark()) << "lent until its restore";
    EXPECT_EQ(d.shell->clipboard(), "first");

    d.desk->ignore_input(false);
    auto second = std::async(std::launch::async, [&] { return paste_on(d, "second", loan); });
    ASSERT_TRUE(eventually([&] { return d.desk->field_text() == "second"; }));
    // Its restore has polled past its delay and waits on: one fetch came.
    const int queries = d.shell->clipboard_fetch_queries();
    ASSERT_TRUE(eventually([&] { return d.shell->clipboard_fetch_queries() >= queries + 3; }));
    EXPECT_EQ(d.shell->clipboard(), "second") << "put back at the first fetch";
    d.shell->clipboard_fetched();  // the other one
    auto r = second.get();
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_EQ(d.shell->clipboard(), "old");
    // The first learns that its text had not been fetched, and puts nothing back.
    auto settled = d.on_pool([&] { return settle_clipboard_paste(*d.shell, **first); });
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().display(), "Injection error: No application fetched the pasted text within 5200ms");
    EXPECT_EQ(count(d.shell->calls(), "clipboard write old"), 1u);
    EXPECT_EQ(d.shell->clipboard(), "old");
    EXPECT_TRUE(loan->quiet_mark());
}

// As above, but a key goes down just before the second paste's keys, so it
// sends them only once the key is up: that attempt still owes the earlier
// fetch as well as its own, so the late application's fetch does not bring
// the old text back before the new one fetched.
TEST(ClipboardInjector, ARetryAfterTakingOverAnUnfetchedPasteStillOwesThatFetch) {
    PasteOverAnEarlierOne p;
    Desk& d = p.d;
    const auto& loan = p.loan;
    auto first = p.unsettled_first();  // the second application is as busy
    ASSERT_TRUE(first && *first);

    log::ScopedCapture capture;
    d.shell->after_clipboard_write("second", [&d] { d.desk->hold_modifier(true); });
    auto second = std::async(std::launch::async, [&] { return paste_on(d, "second", loan); });
    ASSERT_TRUE(eventually([&] { return logged(capture, "Waiting for the held modifier keys to come up (at most 30000ms)"); }));
    d.desk->hold_modifier(false);
    ASSERT_TRUE(eventually([&] { return d.desk->count("click v") == 2; }));
    d.shell->clipboard_fetched();  // the busy application, at last
    const int queries = d.shell->clipboard_fetch_queries();
    ASSERT_TRUE(eventually([&] { return d.shell->clipboard_fetch_queries() >= queries + 3 || d.shell->clipboard() == "old"; }));
    EXPECT_EQ(d.shell->clipboard(), "second") << "the old text came back before the new application fetched";
    d.shell->clipboard_fetched();  // the new application
    auto r = second.get();
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_EQ(d.shell->clipboard(), "old");
    EXPECT_FALSE(d.on_pool([&] { return settle_clipboard_paste(*d.shell, **first); }));
    EXPECT_TRUE(loan->quiet_mark());
}

// The user still holds the hotkey's Alt when the text is ready (a recording
// that ended before the release): Control+Alt+V would paste nothing.
TEST(ClipboardInjector, ThePasteKeysWaitUntilNoModifierIsHeld) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    d.desk->hold_modifier(true);
    auto pasting = std::async(std::launch::async, [&] { return paste(d, "new"); });
    ASSERT_TRUE(eventually([&] { return d.desk->modifier_queries() >= 3; }));
    EXPECT_EQ(d.desk->count("press Control"), 0u);
    d.desk->hold_modifier(false);
    auto r = pasting.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(d.desk->log(), (Lines{"create", "press Control", "click v", "paste new", "release Control"}));
    EXPECT_EQ(d.desk->field_text(), "new");
}

// The wait is bounded: a key held on (or one the system never reports up)
// sends nothing, leaves the clipboard as it was, and says so.
TEST(Injectors, AModifierHeldOnPastTheLimitSendsNothing) {
    struct Row {
        const char* name;
        std::function<Result<void>(Desk&)> inject;
    };
    const Row rows[] = {
        {"the paste", [](Desk& d) { return paste(d, "new"); }},
        {"typing", [](Desk& d) { return d.on_pool([&d] { return inject_via_keyboard("new", *d.desk); }); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Desk d(0.01);
        MainLoop loop(d.shell);
        d.desk->focus_edit();
        d.shell->set_clipboard("old");
        d.desk->hold_modifier(true);
        log::ScopedCapture capture;
        const auto started = Clock::now();
        auto result = r.inject(d);
        EXPECT_GE(Clock::now() - started, std::chrono::duration_cast<Clock::duration>(kHeldKeysLimit * 0.01 * 0.9));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "Injection error: Keys were still held after 30000ms; nothing was sent");
        EXPECT_EQ(d.desk->log(), Lines{});
        EXPECT_EQ(d.shell->clipboard(), "old");
        EXPECT_EQ(count(d.shell->calls(), "clipboard write new"), 0u);
        EXPECT_EQ(warnings(capture), (Lines{"A key was still held after 30000ms; no keys are sent"}));
    }
}

// Insertions waiting for the turn hold no thread: with far more of them
// than blocking threads, each still gets its turn, in the order asked, and
// does its blocking work in it.
TEST(ClipboardLoanTurn, MoreWaitersThanBlockingThreadsAllGetTheirTurnInOrder) {
    runtime::Runtime rt(runtime::Runtime::Options{2, 2, 1.0});
    auto loan = std::make_shared<ClipboardLoan>();
    constexpr int kWaiters = 40;
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<int> order;
        int inside = 0;
        int most_inside = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto one = [](std::shared_ptr<ClipboardLoan> loan, std::shared_ptr<Seen> seen, int i) -> runtime::Task<void> {
        auto taking = loan->take_turn();
        ClipboardLoan::Turn turn = co_await std::move(taking);
        // Stays inside a moment, so that a turn that let another in as
        // well would have it here at the same time.
        auto work = [seen, i] {
            std::unique_lock lock(seen->m);
            seen->order.push_back(i);
            seen->most_inside = std::max(seen->most_inside, ++seen->inside);
            seen->cv.notify_all();
            seen->cv.wait_for(lock, 10ms, [&] { return seen->inside > 1; });
            --seen->inside;
        };
        auto blocking = runtime::spawn_blocking(std::move(work));
        (void)co_await std::move(blocking);
        turn.end();
    };
    auto all = [&]() -> runtime::Task<void> {
        std::vector<runtime::JoinHandle<void>> handles;
        // Spawned one by one, each in line before the next is spawned.
        auto first = loan->take_turn();
        ClipboardLoan::Turn held = co_await std::move(first);
        for (int i = 0; i < kWaiters; ++i) {
            handles.push_back(rt.spawn(one(loan, seen, i)));
            while (loan->turn_waiters() < static_cast<std::size_t>(i + 1)) co_await runtime::sleep(1ms);
        }
        held.end();
        for (auto& h : handles) {
            auto joined = h.join();
            (void)co_await std::move(joined);
        }
    };
    // A stall is cut off on the runtime itself, so the test fails rather
    // than waits for it.
    ASSERT_TRUE(rt.block_on(runtime::timeout(20s, all()))) << "waiters starved the blocking pool";
    std::vector<int> expected(kWaiters);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->order, expected);
    EXPECT_EQ(seen->most_inside, 1);
}

TEST(KeyboardInjector, TypingWaitsUntilNoModifierIsHeld) {
    Desk d(kScale);
    d.desk->focus_edit();
    d.desk->hold_modifier(true);
    auto typing = std::async(std::launch::async, [&] { return d.on_pool([&] { return inject_via_keyboard("abc", *d.desk); }); });
    ASSERT_TRUE(eventually([&] { return d.desk->modifier_queries() >= 3; }));
    EXPECT_EQ(d.desk->log(), Lines{});
    d.desk->hold_modifier(false);
    ASSERT_TRUE(typing.get());
    EXPECT_EQ(d.desk->log(), (Lines{"create", "type abc"}));
}

TEST(ClipboardInjector, ASecretPutBackKeepsItsPasswordManagerMark) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    for (bool secret : {true, false}) {
        d.shell->set_clipboard("old", secret);
        ASSERT_TRUE(paste(d, "new"));
        EXPECT_EQ(d.shell->clipboard(), "old");
        EXPECT_EQ(d.shell->clipboard_secret(), secret);
    }
}

TEST(ClipboardInjector, NonTextContentIsNotSavedAndTheTextStaysOnTheClipboard) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.shell->set_clipboard_non_text();
    ASSERT_TRUE(paste(d, "new"));
    EXPECT_EQ(d.desk->field_text(), "new");
    EXPECT_EQ(d.shell->clipboard(), "new");
    EXPECT_EQ(count(d.shell->calls(), "clipboard write new"), 1u);
}

TEST(ClipboardInjector, AReadBackThatNeverMatchesReads25TimesWarnsAndPastesAnyway) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    d.shell->lag_clipboard_reads(1000);
    log::ScopedCapture capture;
    ASSERT_TRUE(paste(d, "new"));
    EXPECT_EQ(count(d.shell->calls(), "clipboard read"), 1u + 25u);
    EXPECT_EQ(warnings(capture), (Lines{"clipboard did not confirm write within 500ms; pasting anyway"}));
    EXPECT_EQ(d.desk->field_text(), "new");
}

TEST(ClipboardInjector, AFirstReadMatchPastesAfterOneRead) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    log::ScopedCapture capture;
    ASSERT_TRUE(paste(d, "new"));
    EXPECT_EQ(count(d.shell->calls(), "clipboard read"), 2u);  // the save and one confirmation
    EXPECT_TRUE(warnings(capture).empty());
}

// A text read back from talvo's own offer is pasted at once; the pause that
// lets an owner settle is kept for another owner (a clipboard manager that
// took the selection) and for a shell that cannot tell.
TEST(ClipboardInjector, OnlyATextServedByAnotherOwnerIsLeftToSettleBeforeThePaste) {
    const std::string settle = "The clipboard's text is served by another owner: letting it settle for 30ms";
    for (const auto& [held, settles] : {std::pair{std::optional<bool>(true), false},
                                        std::pair{std::optional<bool>(false), true},
                                        std::pair{std::optional<bool>(), true}}) {
        SCOPED_TRACE(held ? (*held ? "held" : "taken") : "cannot tell");
        Desk d(kScale);
        MainLoop loop(d.shell);
        d.desk->focus_edit();
        d.shell->set_clipboard("old");
        d.shell->set_offers_held(held);
        log::ScopedCapture capture;
        ASSERT_TRUE(paste(d, "new"));
        EXPECT_EQ(logged(capture, settle), settles);
        EXPECT_EQ(d.desk->field_text(), "new");
    }
}

TEST(ClipboardInjector, AFailedWriteIsAnInjectionErrorAndQueuesNoPaste) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit("abc");
    d.shell->set_clipboard("old");
    d.shell->fail("clipboard write", "owner gone");
    auto r = paste(d, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Injection error: Failed to write to clipboard: owner gone");
    EXPECT_EQ(count(d.shell->calls(), "main_thread queue"), 0u);
    EXPECT_EQ(d.shell->clipboard(), "old");
    EXPECT_EQ(d.desk->field_text(), "abc");
}

TEST(ClipboardInjector, AFailingVStillReleasesControl) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    d.desk->fail("click v", "BadAccess");
    auto r = paste(d, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Injection error: BadAccess");
    EXPECT_EQ(d.desk->log(), (Lines{"create", "press Control", "click v", "release Control"}));
    EXPECT_EQ(d.shell->clipboard(), "old");  // the step reported back: restored
}

TEST(ClipboardInjector, AFailingControlPressSendsNothingMore) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.desk->fail("press Control", "BadAccess");
    auto r = paste(d, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Injection error: BadAccess");
    EXPECT_EQ(d.desk->log(), (Lines{"create", "press Control"}));
}

// Nothing was pasted: the user's own clipboard comes back.
TEST(ClipboardInjector, FailuresOfTheMainThreadPathNameTheirCauseAndPutTheClipboardBack) {
    struct Row {
        const char* name;
        std::function<void(Desk&)> script;
        const char* error;
    };
    const Row rows[] = {
        {"the queue refuses", [](Desk& d) { d.shell->fail("main_thread queue", "event loop gone"); },
         "Injection error: Failed to dispatch to main thread: event loop gone"},
        {"the closure is dropped unrun",
         [](Desk& d) { d.shell->set_main_thread_mode(FakeShell::MainThreadMode::Drop); },
         "Injection error: Main thread channel error: receiving on a closed channel"},
        {"the input context cannot be made", [](Desk& d) { d.desk->fail("create", "no display"); },
         "Injection error: Failed to create input context: no display"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Desk d(kScale);
        MainLoop loop(d.shell);
        d.desk->focus_edit();
        d.shell->set_clipboard("old");
        r.script(d);
        auto out = paste(d, "new");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), r.error);
        EXPECT_EQ(d.desk->field_text(), "");
        EXPECT_EQ(d.shell->clipboard(), "old");
    }
}

TEST(ClipboardInjector, AHungMainThreadEndsWithinItsLimitAndALatePasteDoesNothing) {
    Desk d(0.02);  // 5 s become 100 ms
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    d.shell->set_main_thread_mode(FakeShell::MainThreadMode::Hold);
    const auto started = Clock::now();
    auto r = paste(d, "new");
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Injection error: Main thread did not perform the paste within 5000ms");
    // Nothing was pasted: the user's own text is back on the clipboard.
    EXPECT_EQ(d.shell->clipboard(), "old");
    // The main loop wakes up later: the step it finally runs sends no keys.
    d.shell->set_main_thread_mode(FakeShell::MainThreadMode::Run);
    EXPECT_EQ(d.shell->run_main_thread_tasks(), 1u);
    EXPECT_EQ(d.desk->log(), Lines{});
    EXPECT_EQ(d.desk->field_text(), "");
}

// ---- Terminals ----------------------------------------------------------------

using Terminal = VirtualDesktop::Terminal;

const Terminal kXterm{{"xterm", "XTerm"}, false, false};
const Terminal kVte{{"xfce4-terminal", "Xfce4-terminal"}, true, true};

Result<void> paste_into(Desk& d, std::string text, PasteChord chord) {
    return d.on_pool([&d, text, chord] { return inject_via_clipboard(text, *d.shell, d.desk, chord); });
}

TEST(ClipboardInjector, ATerminalGetsItsOwnChordAndBothSelectionsGetTheirOldTextBack) {
    struct Row {
        const char* name;
        Terminal terminal;
        PasteChord chord;
        Lines log;
    };
    const Row rows[] = {
        {"Control+Shift+V into a VTE terminal", kVte, PasteChord::ControlShiftV,
         {"create", "press Control", "press Shift", "click v", "paste new", "release Shift", "release Control"}},
        {"Shift+Insert into xterm, which pastes PRIMARY", kXterm, PasteChord::ShiftInsert,
         {"create", "press Shift", "click Insert", "paste primary new", "release Shift"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Desk d(kScale);
        MainLoop loop(d.shell);
        d.desk->focus_terminal(r.terminal);
        d.shell->set_clipboard("old");
        d.shell->set_primary("selected", true);
        ASSERT_TRUE(paste_into(d, "new", r.chord));
        EXPECT_EQ(d.desk->log(), r.log);
        EXPECT_EQ(d.desk->field_text(), "new");  // no ^V, nothing twice
        EXPECT_EQ(d.shell->clipboard(), "old");
        EXPECT_EQ(d.shell->primary(), "selected");
        EXPECT_TRUE(d.shell->primary_secret());
        // PRIMARY is written, and put back, only for the chord that pastes it.
        EXPECT_EQ(count(d.shell->calls(), "primary write new"), pastes_primary(r.chord) ? 1u : 0u);
    }
}

TEST(ClipboardInjector, ControlVIntoATerminalReachesItsProgramAsAControlCharacter) {
    // What the terminal chords mend: the virtual terminal behaves as a real one.
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_terminal(kVte);
    d.shell->set_clipboard("old");
    ASSERT_TRUE(paste_into(d, "new", PasteChord::ControlV));
    EXPECT_EQ(d.desk->field_text(), "\x16");
}

// A program that has not turned bracketed paste on runs each pasted line
// break as Enter.
TEST(ClipboardInjector, AMultiLinePasteIntoATerminalCarriesNoLineBreak) {
    for (const auto chord : {PasteChord::ControlShiftV, PasteChord::ShiftInsert}) {
        SCOPED_TRACE(chord_name(chord));
        Desk d(kScale);
        MainLoop loop(d.shell);
        d.desk->focus_terminal(chord == PasteChord::ShiftInsert ? kXterm : kVte);
        ASSERT_TRUE(paste_into(d, "line one\r\nline two\n\n", chord));
        EXPECT_EQ(d.desk->count("click Return"), 0u);
        EXPECT_EQ(d.desk->field_text(), "line one line two");
    }
}

TEST(ClipboardInjector, EveryKeyAChordPressedComesUpWhicheverStepFails) {
    struct Row {
        const char* failing;
        PasteChord chord;
        Lines log;
        bool pasted;  // the chord's key went out: the paste is made, nothing to type
    };
    const Row rows[] = {
        {"press Shift", PasteChord::ControlShiftV, {"create", "press Control", "press Shift", "release Control"}, false},
        {"click v", PasteChord::ControlShiftV,
         {"create", "press Control", "press Shift", "click v", "release Shift", "release Control"}, false},
        {"release Shift", PasteChord::ControlShiftV,
         {"create", "press Control", "press Shift", "click v", "paste new", "release Shift", "release Control"}, true},
        {"click Insert", PasteChord::ShiftInsert, {"create", "press Shift", "click Insert", "release Shift"}, false},
        {"press Shift", PasteChord::ShiftInsert, {"create", "press Shift"}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(chord_name(r.chord)) + ": " + r.failing);
        Desk d(kScale);
        MainLoop loop(d.shell);
        d.desk->focus_terminal(kVte);
        d.shell->set_clipboard("old");
        d.desk->fail(r.failing, "BadAccess");
        log::ScopedCapture capture;
        auto out = paste_into(d, "new", r.chord);
        EXPECT_EQ(d.desk->log(), r.log);
        EXPECT_EQ(d.shell->clipboard(), "old");
        if (r.pasted) {
            EXPECT_TRUE(out);
            EXPECT_EQ(warnings(capture),
                      (Lines{"the paste went out, but a key of its chord failed to come up: BadAccess"}));
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), "Injection error: BadAccess");
    }
}

TEST(ClipboardInjector, APrimaryThatCannotBeWrittenPastesNothingAndPutsTheClipboardBack) {
    Desk d(kScale);
    MainLoop loop(d.shell);
    d.desk->focus_terminal(kXterm);
    d.shell->set_clipboard("old");
    d.shell->set_primary("selected");
    d.shell->fail("primary write", "no owner");
    auto out = paste_into(d, "new", PasteChord::ShiftInsert);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Injection error: Failed to write to the primary selection: no owner");
    EXPECT_EQ(count(d.shell->calls(), "main_thread queue"), 0u);
    EXPECT_EQ(d.shell->clipboard(), "old");
    EXPECT_EQ(d.shell->primary(), "selected");
    EXPECT_EQ(d.desk->field_text(), "");
}

TEST(KeyboardInjector, IntoATerminalOnlyTextIsTyped) {
    struct Row {
        const char* text;
        Lines log;
    };
    const Row rows[] = {
        {"ls -la\nrm -rf x", {"create", "type ls -la rm -rf x"}},
        {"a\r\n\nb\n", {"create", "type a b"}},
        {"\tindented\x1b[A", {"create", "type indented [A"}},
        {"\n", {"create"}},
        {"你好 a😀b", {"create", "type 你好 a😀b"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        Desk d(kScale);
        d.desk->focus_terminal(kXterm);
        ASSERT_TRUE(inject_via_keyboard(r.text, *d.desk, true));
        EXPECT_EQ(d.desk->log(), r.log);
        EXPECT_EQ(d.desk->count("click Return"), 0u);
    }
}

// A paste step that has begun by the limit is the paste: the injector waits
// for its outcome rather than giving up, so the text is never also typed.
TEST(ClipboardInjector, AStepThatBeganBeforeTheLimitIsWaitedForAndPastesOnce) {
    Desk d(0.2);  // 5 s become 1 s: room for a busy main loop to begin the step
    MainLoop loop(d.shell);
    d.desk->focus_edit();
    d.shell->set_clipboard("old");
    d.desk->hold_input();  // the step's input context is slow to come
    auto pasting = std::async(std::launch::async, [&d] { return paste(d, "new"); });
    const auto until = Clock::now() + 5s;
    while (d.desk->count("create") == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(d.desk->count("create"), 1u);
    // Well past the limit, the injector still waits for the step it let begin.
    EXPECT_EQ(pasting.wait_for(2s), std::future_status::timeout);
    d.desk->release_input();
    auto r = pasting.get();
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_EQ(d.desk->field_text(), "new");
    EXPECT_EQ(d.desk->count("paste new"), 1u);
}

struct TypedRow {
    const char* text;
    Lines log;
    std::string field;
};

TEST(KeyboardInjector, TypesLinesWithAReturnForEveryLineFeed) {
    const TypedRow rows[] = {
        {"a\n\nb", {"create", "type a", "click Return", "click Return", "type b"}, "a\n\nb"},
        {"a\n", {"create", "type a", "click Return"}, "a\n"},
        {"a\r\nb", {"create", "type a\r", "click Return", "type b"}, "a\r\nb"},
        {"", {"create"}, ""},
        {"你好 a😀b", {"create", "type 你好 a😀b"}, "你好 a😀b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        Desk d(kScale);
        d.desk->focus_edit();
        ASSERT_TRUE(inject_via_keyboard(r.text, *d.desk));
        EXPECT_EQ(d.desk->log(), r.log);
        EXPECT_EQ(d.desk->field_text(), r.field);
    }
}

TEST(KeyboardInjector, TheFirstFailureEndsTypingWithItsText) {
    struct Row {
        const char* step;
        const char* error;
        Lines log;
    };
    const Row rows[] = {
        {"type", "Injection error: Failed to inject text: X error", {"create", "type a"}},
        {"click Return", "Injection error: Failed to inject newline: X error", {"create", "type a", "click Return"}},
        {"create", "Injection error: Failed to create input context: X error", {"create"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.step);
        Desk d(kScale);
        d.desk->focus_edit();
        d.desk->fail(r.step, "X error");
        auto out = inject_via_keyboard("a\nb", *d.desk);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), r.error);
        EXPECT_EQ(d.desk->log(), r.log);
    }
}

}  // namespace
}  // namespace talvo::injection
