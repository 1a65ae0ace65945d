// inject_text through the dispatcher, over the virtual desktop: the outcome
// rows, the order of event, Idle and answer, the correction monitor's start
// and the bounded waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "config/json_value.hpp"
#include "injection/inject.hpp"
#include "injection/injectors.hpp"
#include "platform/virtual_desktop/virtual_desktop.hpp"

namespace talvo::injection {
namespace {

using namespace std::chrono_literals;
using lib::testing::AppHarness;
using platform::focus::ControlType;
using platform::focus::FocusedElement;
using platform::shell::FakeShell;
using platform::virtual_desktop::VirtualDesktop;
using Lines = std::vector<std::string>;

constexpr double kScale = 0.1;  // the probes' 2 s become 200 ms

runtime::Task<void> no_work() { co_return; }

struct Started {
    std::string text;
    std::uint64_t generation;
    bool operator==(const Started&) const = default;
};

struct Monitors {
    std::mutex m;
    std::vector<Started> started;
    std::vector<Started> list() {
        std::lock_guard lock(m);
        return started;
    }
};

class Inject {
public:
    Inject() : h(subsystems(), lib::all_commands(), kScale) {
        desk->attach_shell(h.shell);
        state = h.manage_state();
        h.shell->set_clipboard("old");
    }
    ~Inject() { desk->release_probes(); }

    lib::testing::Answer inject(const std::string& text) {
        return h.answer("inject_text", json::to_compact(json::Value{{"text", text}}));
    }

    std::vector<FakeShell::Emit> events() const {
        std::vector<FakeShell::Emit> out;
        for (const auto& e : h.shell->emits()) {
            if (e.event == "injection:result" || e.event == "session:state_changed") out.push_back(e);
        }
        return out;
    }
    std::uint64_t generation() const { return state->session_generation->load(); }

    std::shared_ptr<Monitors> monitors = std::make_shared<Monitors>();
    std::shared_ptr<VirtualDesktop> desk;
    std::shared_ptr<ClipboardLoan> loan;  // the insertions'
    AppHarness h;
    std::shared_ptr<AppState> state;

private:
    lib::Subsystems subsystems() {
        lib::Subsystems s;
        // The desktop shares the harness's shell once the harness has made it.
        desk = std::make_shared<VirtualDesktop>(nullptr);
        s.injection.input = desk;
        s.injection.focus = desk;
        loan = s.injection.clipboard_loan;
        s.injection.correction_monitor = [m = monitors](MonitorStart start) {
            std::lock_guard lock(m->m);
            m->started.push_back({start.text, start.generation});
            return no_work();
        };
        return s;
    }
};

std::string answer_of(bool success, const char* method, std::optional<std::string> error) {
    return std::string(R"({"success":)") + (success ? "true" : "false") + R"(,"method":")" + method +
           R"(","error":)" + (error ? "\"" + *error + "\"" : "null") + "}";
}

FocusedElement element(ControlType type, std::optional<std::string> value = std::nullopt) {
    FocusedElement e;
    e.control_type = type;
    e.value = std::move(value);
    return e;
}


TEST(InjectText, APasteIntoAnEditAnswersSuccessReportsIdleThenResultAndStartsOneMonitor) {
    Inject t;
    t.desk->focus_edit("abc");
    const auto before = t.generation();
    auto a = t.inject("new");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(t.desk->field_text(), "abcnew");
    EXPECT_EQ(t.h.shell->clipboard(), "old");
    // Idle once the keys went out, then the event (keys in alphabetical
    // order) once the text was fetched, both before the answer.
    const auto events = t.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"state":"idle"})");
    EXPECT_EQ(events[1].event, "injection:result");
    EXPECT_EQ(events[1].payload, R"({"error":null,"method":"clipboard","success":true,"superseded":false,"text":"new"})");
    EXPECT_EQ(t.generation(), before + 1);
    EXPECT_EQ(t.monitors->list(), (std::vector<Started>{{"new", before + 1}}));
}

TEST(InjectText, AButtonWithTheFocusGetsNothingAndTheAnswerSaysNoTextInput) {
    Inject t;
    t.desk->focus_on(element(ControlType::Button));
    const auto before = t.generation();
    auto a = t.inject("new");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.text, answer_of(false, "clipboard", "no_text_input_focused"));
    EXPECT_EQ(t.desk->log(), Lines{"probe"});  // no length read, no keys
    for (const auto& c : t.h.shell->calls()) EXPECT_EQ(c.rfind("clipboard write", 0), std::string::npos) << c;
    EXPECT_EQ(t.h.shell->clipboard(), "old");
    const auto events = t.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload,
              R"({"error":"no_text_input_focused","method":"clipboard","success":false,"superseded":false,"text":"new"})");
    EXPECT_EQ(events[1].payload, R"({"state":"idle"})");
    EXPECT_EQ(t.generation(), before);
    EXPECT_TRUE(t.monitors->list().empty());
}

struct LengthRow {
    const char* name;
    std::optional<std::string> field;  // the Edit's value; none: no readable value
    bool ignores_paste;
    std::string expected;
    std::size_t probes;
};

TEST(InjectText, ThePostCheckFailsOnlyAnUnchangedNonEmptyField) {
    const LengthRow rows[] = {
        {"10 before, 10 after", "0123456789", true, answer_of(false, "clipboard", "text_unchanged_after_paste"), 2},
        {"an empty field that stays empty", "", true, answer_of(true, "clipboard", std::nullopt), 2},
        {"a field that grew", "0123456789", false, answer_of(true, "clipboard", std::nullopt), 2},
        {"no readable value: no post-check", std::nullopt, true, answer_of(true, "clipboard", std::nullopt), 1},
        {"a😀b is 3 characters, unchanged", "a😀b", true, answer_of(false, "clipboard", "text_unchanged_after_paste"),
         2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inject t;
        t.desk->focus_on(element(ControlType::Edit, r.field));
        t.desk->ignore_input(r.ignores_paste);
        log::ScopedCapture capture;
        const auto before = t.generation();
        auto a = t.inject("new");
        EXPECT_EQ(a.text, r.expected);
        EXPECT_EQ(t.desk->count("probe"), r.probes);
        const bool success = a.text.find(R"("success":true)") != std::string::npos;
        EXPECT_EQ(t.generation(), before + (success ? 1 : 0));
        EXPECT_EQ(t.monitors->list().size(), success ? 1u : 0u);
        if (r.field == "a😀b") {
            bool logged = false;
            for (const auto& rec : capture.records()) logged |= rec.message == "pre-inject text_len_before=Some(3)";
            EXPECT_TRUE(logged);
        }
    }
}

TEST(InjectText, TheInjectorsOutcomesFoldIntoTheAnswer) {
    struct Row {
        const char* name;
        std::function<void(Inject&)> script;
        std::string expected;
        std::string field;
    };
    const Row rows[] = {
        {"the clipboard write fails, typing works",
         [](Inject& t) { t.h.shell->fail("clipboard write", "owner gone"); },
         answer_of(true, "keyboard", std::nullopt), "abcnew"},
        {"both fail",
         [](Inject& t) {
             t.h.shell->fail("clipboard write", "owner gone");
             t.desk->fail("create", "no display");
         },
         answer_of(false, "clipboard",
                   "clipboard: Injection error: Failed to write to clipboard: owner gone; keyboard: Injection error: "
                   "Failed to create input context: no display"),
         "abc"},
        {"the paste's v fails, typing works",
         [](Inject& t) { t.desk->fail("click v", "BadAccess"); },
         answer_of(true, "keyboard", std::nullopt), "abcnew"},
        {"Control fails to come up after the paste: pasted once, nothing typed",
         [](Inject& t) { t.desk->fail("release Control", "BadAccess"); },
         answer_of(true, "clipboard", std::nullopt), "abcnew"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inject t;
        t.desk->focus_edit("abc");
        r.script(t);
        auto a = t.inject("new");
        EXPECT_EQ(a.text, r.expected);
        EXPECT_EQ(t.desk->field_text(), r.field);
    }
}

bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::size_t index_of(const std::vector<FakeShell::Emit>& events, const std::string& payload_start) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].payload.rfind(payload_start, 0) == 0) return i;
    }
    return events.size();
}

constexpr const char* kNotFetched = "Injection error: No application fetched the pasted text within 5200ms";

// Nothing landed where nobody fetched the text: the event carries it to the
// fallback card, as for any failed paste. The field's length cannot be read
// here, so only the fetch tells.
TEST(InjectText, APasteNobodyFetchedFailsAndTheEventCarriesTheText) {
    Inject t;
    t.h.shell->count_clipboard_fetches();
    t.desk->focus_on(element(ControlType::Edit));
    t.desk->ignore_input(true);  // takes the keys, never fetches
    auto a = t.inject("new");
    EXPECT_EQ(a.text, answer_of(false, "clipboard", kNotFetched));
    EXPECT_EQ(t.h.shell->clipboard(), "old");
    const auto events = t.events();
    ASSERT_EQ(events.size(), 2u);
    // Idle came with the keys; the outcome once the wait was over.
    EXPECT_EQ(events[0].payload, R"({"state":"idle"})");
    EXPECT_EQ(events[1].payload, std::string(R"({"error":")") + kNotFetched +
                                     R"(","method":"clipboard","success":false,"superseded":false,"text":"new"})");
    EXPECT_TRUE(t.monitors->list().empty());
}

// The session is Idle once the keys went out, so a hotkey pressed while a
// slow application has not fetched yet starts the next dictation; that
// one's paste waits for the fetch (here: for the first's limit, as none
// comes) and owes the user the clipboard of before the first.
TEST(InjectText, TheNextDictationDoesNotWaitForASlowApplicationsFetch) {
    Inject t;
    t.h.shell->count_clipboard_fetches();
    t.desk->focus_edit();
    t.desk->ignore_input(true);  // busy: the first text is never fetched
    auto first = std::async(std::launch::async, [&t] { return t.inject("first"); });
    ASSERT_TRUE(wait_for([&] { return index_of(t.events(), R"({"state":"idle"})") < t.events().size(); }));
    const auto events = t.events();
    EXPECT_LT(index_of(events, R"({"state":"idle"})"), index_of(events, R"({"error":)"))
        << "Idle is announced before the wait for the fetch ends";

    t.desk->ignore_input(false);
    auto second = t.inject("second");
    EXPECT_EQ(second.text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(first.get().text, answer_of(false, "clipboard", kNotFetched));
    EXPECT_EQ(t.desk->field_text(), "second");
    EXPECT_EQ(t.h.shell->clipboard(), "old");
    EXPECT_EQ(t.monitors->list().size(), 1u);
}

// The bridge lets two insertions run at once: the second sends nothing
// until the first's keys went out, so it never takes the first's text for
// the user's clipboard, nor pastes into the first's paste.
TEST(InjectText, TwoInsertionsAtOnceAreTakenOneAfterTheOther) {
    Inject t;
    t.h.shell->count_clipboard_fetches();
    t.desk->focus_edit();
    t.desk->hold_input();  // the first's paste step is slow to get its keys out
    log::ScopedCapture capture;
    auto first = std::async(std::launch::async, [&t] { return t.inject("first"); });
    ASSERT_TRUE(wait_for([&] { return t.desk->count("create") == 1; }));
    auto second = std::async(std::launch::async, [&t] { return t.inject("second"); });
    const auto second_waits = [&] {
        for (const auto& r : capture.records()) {
            if (r.message == "Waiting for another insertion to send its text") return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for([&] {
        const auto calls = t.h.shell->calls();
        return second_waits() || std::find(calls.begin(), calls.end(), "clipboard write second") != calls.end();
    }));
    t.desk->release_input();
    EXPECT_EQ(first.get().text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(second.get().text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(t.desk->field_text(), "firstsecond");
    EXPECT_EQ(t.h.shell->clipboard(), "old");
}

TEST(InjectText, AHungMainThreadEndsWithinItsLimitAndTheTextIsTypedOnce) {
    Inject t;
    t.desk->focus_edit("abc");
    t.h.shell->set_main_thread_mode(FakeShell::MainThreadMode::Hold);
    const auto started = std::chrono::steady_clock::now();
    auto a = t.inject("new");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // 5 s scaled to 500 ms
    EXPECT_EQ(a.text, answer_of(true, "keyboard", std::nullopt));
    t.h.shell->set_main_thread_mode(FakeShell::MainThreadMode::Run);
    t.h.shell->run_main_thread_tasks();
    EXPECT_EQ(t.desk->field_text(), "abcnew");
}

TEST(InjectText, AHungProbeCountsAsDoubtAndEndsWithinItsLimit) {
    Inject t;
    t.desk->focus_edit("abc");
    t.desk->hold_probes();
    const auto started = std::chrono::steady_clock::now();
    auto a = t.inject("new");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // a probe of 2 s, scaled
    EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(t.desk->count("probe"), 1u);  // the pre-check, with the length before; no post-check
    t.desk->release_probes();
    EXPECT_EQ(t.desk->field_text(), "abcnew");
}

TEST(InjectText, AutomationUnavailableCountsAsATextInputWithoutPostCheck) {
    Inject t;
    t.desk->focus_edit("abc");
    t.desk->automation_unavailable();
    auto a = t.inject("new");
    EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(t.desk->count("probe"), 1u);
}

TEST(InjectText, AFailedResetIsLoggedAndChangesNeitherAnswerNorEvent) {
    Inject t;
    t.desk->focus_edit("abc");
    t.h.shell->fail("emit session:state_changed", "window gone");
    log::ScopedCapture capture;
    auto a = t.inject("new");
    EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
    bool warned = false;
    for (const auto& rec : capture.records()) {
        warned |= rec.level == log::Level::Warn &&
                  rec.message.rfind("Failed to reset session state after injection: ", 0) == 0;
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(t.monitors->list().size(), 1u);
}

TEST(InjectText, AMissingTextArgumentIsRefusedByTheDispatcher) {
    Inject t;
    auto a = t.h.answer("inject_text", "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("invalid args `text`"), std::string::npos) << a.text;
    EXPECT_TRUE(t.desk->log().empty());
}

// ---- Terminals ----------------------------------------------------------------

using Terminal = VirtualDesktop::Terminal;

TEST(InjectText, EachTerminalGetsExactlyTheTextThroughItsOwnPasteAndBothSelectionsComeBack) {
    struct Row {
        const char* name;
        Terminal terminal;
        const char* pasted;  // the virtual desktop's line for the paste
    };
    const Row rows[] = {
        {"xterm, unknown to the accessibility layer", {{"xterm", "XTerm"}, false, false}, "paste primary new"},
        {"kitty, unknown to the accessibility layer", {{"kitty", "kitty"}, false, true}, "paste new"},
        {"a VTE terminal, by its class", {{"xfce4-terminal", "Xfce4-terminal"}, true, true}, "paste new"},
        {"a terminal known by its role alone", {{"someterm", "Someterm"}, true, true}, "paste new"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inject t;
        t.desk->focus_terminal(r.terminal);
        t.h.shell->set_primary("selected");
        log::ScopedCapture capture;
        auto a = t.inject("new");
        EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
        EXPECT_EQ(t.desk->field_text(), "new");
        EXPECT_EQ(t.desk->count(r.pasted), 1u);
        EXPECT_EQ(t.h.shell->clipboard(), "old");
        EXPECT_EQ(t.h.shell->primary(), "selected");
        // The screen's text is not a field's: no length before, no post-check.
        EXPECT_EQ(t.desk->count("probe"), 1u);
        EXPECT_EQ(t.monitors->list().size(), 1u);
        bool logged = false;
        for (const auto& rec : capture.records()) logged |= rec.message == "pre-inject text_len_before=None";
        EXPECT_TRUE(logged);
    }
}

// A terminal whose program has not asked for bracketed paste runs every line
// break that reaches it, pasted or typed.
TEST(InjectText, IntoATerminalNeitherThePasteNorTheTypingCarriesALineBreak) {
    struct Row {
        const char* name;
        Terminal terminal;
        bool clipboard_fails;
        const char* method;
    };
    const Row rows[] = {
        {"pasted into kitty", {{"kitty", "kitty"}, false, true}, false, "clipboard"},
        {"pasted into xterm", {{"xterm", "XTerm"}, false, false}, false, "clipboard"},
        {"pasted into a VTE terminal", {{"xfce4-terminal", "Xfce4-terminal"}, true, true}, false, "clipboard"},
        {"typed into kitty", {{"kitty", "kitty"}, false, true}, true, "keyboard"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inject t;
        t.desk->focus_terminal(r.terminal);
        if (r.clipboard_fails) t.h.shell->fail("clipboard write", "owner gone");
        auto a = t.inject("echo one\r\necho two\n\n");
        EXPECT_EQ(a.text, answer_of(true, r.method, std::nullopt));
        EXPECT_EQ(t.desk->field_text(), "echo one echo two");
        EXPECT_EQ(t.desk->count("click Return"), 0u);
        // The event still carries the text as dictated.
        bool dictated = false;
        for (const auto& e : t.events()) dictated |= e.payload.find("echo one\\r\\necho two") != std::string::npos;
        EXPECT_TRUE(dictated);
    }
}

TEST(InjectText, AnApplicationStillGetsControlV) {
    Inject t;
    t.desk->focus_edit("abc");
    t.h.shell->set_primary("selected");
    auto a = t.inject("new");
    EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
    // One probe before (the check, the chord, the length), one after.
    EXPECT_EQ(t.desk->log(), (Lines{"probe", "create", "press Control", "click v", "paste new", "release Control",
                                    "probe"}));
    for (const auto& c : t.h.shell->calls()) EXPECT_EQ(c.rfind("primary", 0), std::string::npos) << c;
}

// ---- Held keys and the focus at the keys ----------------------------------

constexpr const char* kKeysHeld = "Injection error: Keys were still held after 30000ms; nothing was sent";

// talvo's own dictation shortcut, as the hotkey registration leaves it.
void register_alt_period(Inject& t) {
    ASSERT_TRUE(t.h.shell->register_shortcut({platform::shell::Shortcut::Alt, "Period"}, [](auto&&...) {}));
}

bool logged_starting(const log::ScopedCapture& capture, std::string_view start) {
    for (const auto& rec : capture.records()) {
        if (rec.message.rfind(start, 0) == 0) return true;
    }
    return false;
}

bool sent_keys(const Lines& log) {
    for (const auto& line : log) {
        if (line.rfind("press", 0) == 0 || line.rfind("click", 0) == 0 || line.rfind("type", 0) == 0) return true;
    }
    return false;
}

// Held to talk past the end of a recording, the hotkey's key gives every key
// to talvo's own grab, and its Alt turns Control+V into a chord that pastes
// nothing. Still down at the limit: nothing is sent or written, and the
// text goes to the card at once.
TEST(InjectText, KeysHeldPastTheLimitSendNothingAndTheCardGetsTheText) {
    struct Row {
        const char* name;
        std::function<void(VirtualDesktop&)> hold;
    };
    const Row rows[] = {
        {"the hotkey's key", [](VirtualDesktop& d) { d.hold_key("Period", true); }},
        {"the hotkey's Alt", [](VirtualDesktop& d) { d.hold_modifier(true); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inject t;
        register_alt_period(t);
        t.desk->focus_edit("abc");
        r.hold(*t.desk);
        const auto started = std::chrono::steady_clock::now();
        auto a = t.inject("new");
        EXPECT_GE(std::chrono::steady_clock::now() - started,
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldKeysLimit * kScale * 0.9));
        EXPECT_EQ(a.text, answer_of(false, "clipboard", kKeysHeld));
        EXPECT_FALSE(sent_keys(t.desk->log())) << ::testing::PrintToString(t.desk->log());
        EXPECT_EQ(t.desk->field_text(), "abc");
        for (const auto& c : t.h.shell->calls()) EXPECT_EQ(c.rfind("clipboard write", 0), std::string::npos) << c;
        EXPECT_EQ(t.h.shell->clipboard(), "old");
        const auto events = t.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].payload, std::string(R"({"error":")") + kKeysHeld +
                                         R"(","method":"clipboard","success":false,"superseded":false,"text":"new"})");
        EXPECT_EQ(events[1].payload, R"({"state":"idle"})");
        EXPECT_TRUE(t.monitors->list().empty());
    }
}

// Alt let go first, the hotkey's Period still down: the keys wait on, and go
// out once, when Period is up too.
TEST(InjectText, ThePasteWaitsUntilTheHotkeysKeyIsUpAsWellAsItsAlt) {
    Inject t;
    register_alt_period(t);
    t.h.shell->count_clipboard_fetches();
    t.desk->focus_edit("abc");
    t.desk->hold_modifier(true);
    t.desk->hold_key("Period", true);
    auto injected = std::async(std::launch::async, [&t] { return t.inject("new"); });
    ASSERT_TRUE(wait_for([&] { return t.desk->modifier_queries() >= 3; }));
    t.desk->hold_modifier(false);
    const std::size_t asked = t.desk->modifier_queries();
    ASSERT_TRUE(wait_for([&] { return t.desk->modifier_queries() >= asked + 3; }));
    EXPECT_FALSE(sent_keys(t.desk->log())) << "sent while the hotkey's key was down";
    t.desk->hold_key("Period", false);
    EXPECT_EQ(injected.get().text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(t.desk->field_text(), "abcnew");
    EXPECT_EQ(t.desk->count("paste new"), 1u);
    EXPECT_EQ(t.h.shell->clipboard(), "old");
}

// The user clicks elsewhere while the insertion waits (for held keys, or for
// an earlier paste's late fetch): the keys go where the focus is when they
// go out, on that window's chord, and a control that takes no text gets none.
TEST(InjectText, TheFocusIsReadAfterTheWaitsJustBeforeTheKeys) {
    enum class Wait { HeldKey, HeldAlt, EarlierFetch };
    enum class Moves { ToATerminal, ToAButton };
    struct Row {
        const char* name;
        Wait wait;
        Moves moves;
    };
    const Row rows[] = {
        {"a held key, then a terminal", Wait::HeldKey, Moves::ToATerminal},
        {"a held key, then a button", Wait::HeldKey, Moves::ToAButton},
        {"a held Alt, then a terminal", Wait::HeldAlt, Moves::ToATerminal},
        {"an earlier paste's fetch, then a terminal", Wait::EarlierFetch, Moves::ToATerminal},
        {"an earlier paste's fetch, then a button", Wait::EarlierFetch, Moves::ToAButton},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Inject t;
        register_alt_period(t);
        t.h.shell->count_clipboard_fetches();
        t.desk->focus_edit("abc");
        log::ScopedCapture capture;
        std::future<lib::testing::Answer> earlier;
        if (r.wait == Wait::EarlierFetch) {
            t.desk->ignore_input(true);  // busy: takes the keys, fetches later
            earlier = std::async(std::launch::async, [&t] { return t.inject("first"); });
            ASSERT_TRUE(wait_for([&] { return t.desk->count("click v") == 1; }));
            t.desk->ignore_input(false);
        } else if (r.wait == Wait::HeldKey) {
            t.desk->hold_key("Period", true);
        } else {
            t.desk->hold_modifier(true);
        }
        const std::size_t keys_before = t.desk->count("click v");
        auto injected = std::async(std::launch::async, [&t] { return t.inject("new"); });
        const char* waiting = r.wait == Wait::EarlierFetch ? "Waiting for an earlier paste's text to be fetched"
                              : r.wait == Wait::HeldKey   ? "Waiting for the hotkey's keys to come up"
                                                          : "Waiting for the held modifier keys to come up";
        ASSERT_TRUE(wait_for([&] { return logged_starting(capture, waiting); }));

        if (r.moves == Moves::ToATerminal) t.desk->focus_terminal({{"kitty", "kitty"}, true, true});
        else t.desk->focus_on(element(ControlType::Button));

        if (r.wait == Wait::EarlierFetch) t.h.shell->clipboard_fetched();  // the busy application
        else if (r.wait == Wait::HeldKey) t.desk->hold_key("Period", false);
        else t.desk->hold_modifier(false);

        const auto a = injected.get();
        if (earlier.valid()) (void)earlier.get();
        if (r.moves == Moves::ToATerminal) {
            EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
            EXPECT_EQ(t.desk->field_text(), "new") << "the terminal's program got something else";
            EXPECT_EQ(t.desk->count("press Shift"), 1u) << "not the terminal's own chord";
        } else {
            EXPECT_EQ(a.text, answer_of(false, "clipboard", "no_text_input_focused"));
            EXPECT_EQ(t.desk->count("click v"), keys_before) << "keys went to the button";
        }
    }
}

// Where the user moves the focus while the keys are kept back.
enum class Moves { ToATerminal, ToAButton };
constexpr Moves kMoves[] = {Moves::ToATerminal, Moves::ToAButton};

const char* where(Moves moves) { return moves == Moves::ToATerminal ? "to a terminal" : "to a button"; }

void move_focus(Inject& t, Moves moves) {
    if (moves == Moves::ToATerminal) t.desk->focus_terminal({{"kitty", "kitty"}, true, true});
    else t.desk->focus_on(element(ControlType::Button));
}

// The user holds Alt (Alt+Tab, say) once the focus was read, and the focus
// moves before Alt is up: the keys wait for it, then go where the focus is
// now, on that window's chord, or nowhere when it takes no text.
TEST(InjectText, AKeyThatGoesDownAfterTheFocusWasReadHasTheFocusReadAgain) {
    for (const Moves moves : kMoves) {
        SCOPED_TRACE(where(moves));
        Inject t;
        register_alt_period(t);
        t.desk->focus_edit("abc");
        log::ScopedCapture capture;
        t.h.shell->after_clipboard_write("new", [&t, moves] {
            t.desk->hold_modifier(true);
            move_focus(t, moves);
        });
        auto injected = std::async(std::launch::async, [&t] { return t.inject("new"); });
        ASSERT_TRUE(wait_for([&] { return logged_starting(capture, "Waiting for the held modifier keys to come up"); }));
        t.desk->hold_modifier(false);
        const auto a = injected.get();
        if (moves == Moves::ToATerminal) {
            EXPECT_EQ(a.text, answer_of(true, "clipboard", std::nullopt));
            EXPECT_EQ(t.desk->field_text(), "new") << "the terminal's program got something else";
            EXPECT_EQ(t.desk->count("press Shift"), 1u) << "not the terminal's own chord";
        } else {
            EXPECT_EQ(a.text, answer_of(false, "clipboard", "no_text_input_focused"));
            EXPECT_FALSE(sent_keys(t.desk->log())) << ::testing::PrintToString(t.desk->log());
        }
        EXPECT_EQ(t.h.shell->clipboard(), "old");
    }
}

// The main loop is too busy to begin the paste, and the user moves the
// focus meanwhile: once that wait is over the text is typed where the focus
// is now, as that window takes it (no line break runs in a terminal), or
// goes to the card when no text input has the focus.
TEST(InjectText, AfterTheMainThreadsWaitTheFocusIsReadAgainBeforeTyping) {
    for (const Moves moves : kMoves) {
        SCOPED_TRACE(where(moves));
        Inject t;
        t.desk->focus_edit("abc");
        t.h.shell->set_main_thread_mode(FakeShell::MainThreadMode::Hold);
        auto injected = std::async(std::launch::async, [&t] { return t.inject("echo one\necho two"); });
        ASSERT_TRUE(wait_for([&] {
            const auto calls = t.h.shell->calls();
            return std::find(calls.begin(), calls.end(), "main_thread queue") != calls.end();
        }));
        move_focus(t, moves);
        const auto a = injected.get();
        EXPECT_EQ(t.desk->count("click Return"), 0u) << ::testing::PrintToString(t.desk->log());
        if (moves == Moves::ToATerminal) {
            EXPECT_EQ(a.text, answer_of(true, "keyboard", std::nullopt));
            EXPECT_EQ(t.desk->field_text(), "echo one echo two");
        } else {
            EXPECT_EQ(a.text, answer_of(false, "clipboard", "no_text_input_focused"));
            EXPECT_FALSE(sent_keys(t.desk->log())) << ::testing::PrintToString(t.desk->log());
        }
        // The main loop wakes up: the paste it was given up on sends nothing.
        t.h.shell->set_main_thread_mode(FakeShell::MainThreadMode::Run);
        t.h.shell->run_main_thread_tasks();
        EXPECT_EQ(t.desk->count("click v"), 0u);
    }
}

// An earlier paste whose insertion no longer settles it, and whose busy
// application has not fetched its text: the next insertion takes its
// restore over, then a key goes down just before its keys (Alt+Tab), so it
// sends them only once the focus was read again. That attempt still owes
// the earlier fetch as well as its own: the busy application's late fetch
// does not bring the old text back before the new one fetched the
// dictation.
TEST(InjectText, ARetryAfterTakingOverAnUnfetchedPasteStillOwesThatFetch) {
    Inject t;
    register_alt_period(t);
    t.h.shell->count_clipboard_fetches();
    t.desk->focus_edit();
    t.desk->ignore_input(true);  // both applications take the keys and fetch late
    auto first = std::async(std::launch::async, [&t] {
        PasteAttempts attempts;
        return send_clipboard_paste("first", *t.h.shell, t.desk, PasteChord::ControlV, t.loan,
                                    keys_up_within_limit(*t.h.shell), attempts);
    });
    while (first.wait_for(1ms) != std::future_status::ready) t.h.shell->run_main_thread_tasks();
    const auto sent = first.get();
    ASSERT_TRUE(sent && *sent);

    log::ScopedCapture capture;
    t.h.shell->after_clipboard_write("second", [&t] { t.desk->hold_modifier(true); });
    auto injected = std::async(std::launch::async, [&t] { return t.inject("second"); });
    ASSERT_TRUE(wait_for([&] { return logged_starting(capture, "Waiting for the held modifier keys to come up"); }));
    t.desk->hold_modifier(false);
    ASSERT_TRUE(wait_for([&] { return t.desk->count("click v") == 2; }));
    t.h.shell->clipboard_fetched();  // the busy application, at last
    // The restore has polled past its delay since.
    const int queries = t.h.shell->clipboard_fetch_queries();
    ASSERT_TRUE(wait_for([&] { return t.h.shell->clipboard_fetch_queries() >= queries + 3 || t.h.shell->clipboard() == "old"; }));
    EXPECT_EQ(t.h.shell->clipboard(), "second") << "the old text came back before the new application fetched";
    t.h.shell->clipboard_fetched();  // the new application
    EXPECT_EQ(injected.get().text, answer_of(true, "clipboard", std::nullopt));
    EXPECT_EQ(t.h.shell->clipboard(), "old");
    EXPECT_FALSE(settle_clipboard_paste(*t.h.shell, **sent)) << "the first's own text was never fetched";
}

// While a key stays down, insertions in line do not add up their waits:
// each ends, with its text for the card, by the limit after it was asked.
TEST(InjectText, WhileAKeyStaysDownEveryInsertionInLineEndsByTheLimitAfterItWasAsked) {
    Inject t;
    register_alt_period(t);
    t.desk->focus_edit("abc");
    t.desk->hold_key("Period", true);
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeldKeysLimit * kScale);
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<lib::testing::Answer, std::chrono::steady_clock::time_point>>> line;
    for (const char* text : {"one", "two", "three"}) {
        line.push_back(std::async(std::launch::async, [&t, text] {
            auto a = t.inject(text);
            return std::make_pair(a, std::chrono::steady_clock::now());
        }));
    }
    for (auto& f : line) {
        const auto [a, at] = f.get();
        EXPECT_EQ(a.text, answer_of(false, "clipboard", kKeysHeld));
        EXPECT_LT(at - asked, limit * 3 / 2) << "waited for the limit more than once";
    }
    std::vector<std::string> texts;
    for (const auto& e : t.events()) {
        if (e.event != "injection:result") continue;
        const auto payload = json::parse_value(e.payload);
        ASSERT_TRUE(payload);
        texts.push_back(payload->value("text", ""));
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (Lines{"one", "three", "two"}));
    EXPECT_FALSE(sent_keys(t.desk->log()));
}

// Far more insertions at once than the blocking pool has threads (the
// bridge lets a page send that many): every one answers, and a command
// after them still does.
TEST(InjectText, MoreInsertionsAtOnceThanBlockingThreadsAllAnswer) {
    Inject t;
    t.desk->focus_edit();
    constexpr int kAtOnce = 24;  // the harness's pool has 8 threads
    std::vector<std::future<AppHarness::Sent>> sent;
    for (int i = 0; i < kAtOnce; ++i) {
        sent.push_back(std::async(std::launch::async, [&t, i] {
            return t.h.call("inject_text", json::to_compact(json::Value{{"text", fmt::format("<{}>", i)}}), "main",
                            std::chrono::seconds(30));
        }));
    }
    int answered = 0;
    for (auto& f : sent) {
        const auto s = f.get();
        if (s.answer) {
            ++answered;
            EXPECT_EQ(s.answer->text, answer_of(true, "clipboard", std::nullopt));
        }
    }
    EXPECT_EQ(answered, kAtOnce);
    const auto config = t.h.call("get_config", "{}", "main", std::chrono::seconds(5));
    EXPECT_TRUE(config.answer && config.answer->ok) << "the blocking pool is stuck";
    EXPECT_EQ(t.desk->field_text()->size(), static_cast<std::size_t>(kAtOnce) * 3 + 14);
}

TEST(CombineInjectionResults, TheTableOfOutcomes) {
    const Result<void> ok;
    const Result<void> c = AppError::injection("c");
    const Result<void> k = AppError::injection("k");
    EXPECT_EQ(combine_injection_results(ok, ok), (InjectionResult{true, InjectionMethod::Clipboard, std::nullopt}));
    EXPECT_EQ(combine_injection_results(c, ok), (InjectionResult{true, InjectionMethod::Keyboard, std::nullopt}));
    EXPECT_EQ(combine_injection_results(c, k),
              (InjectionResult{false, InjectionMethod::Clipboard,
                               "clipboard: Injection error: c; keyboard: Injection error: k"}));
}

TEST(InjectionResultJson, TheAnswerAndTheEventHaveTheirKeyOrders) {
    const InjectionResult failed{false, InjectionMethod::Keyboard, "x \"y\""};
    EXPECT_EQ(to_json(failed), R"({"success":false,"method":"keyboard","error":"x \"y\""})");
    EXPECT_EQ(event_payload(failed, "a\nb", false),
              R"({"error":"x \"y\"","method":"keyboard","success":false,"superseded":false,"text":"a\nb"})");
    EXPECT_EQ(event_payload(failed, "a", true),
              R"({"error":"x \"y\"","method":"keyboard","success":false,"superseded":true,"text":"a"})");
}

}  // namespace
}  // namespace talvo::injection
