// Acceptance on the Linux desktop: the real executable on a private desktop
// of its own (see e2e_desk.hpp), driven as a user drives it, with a hotkey
// held over a voice, and checked where a user would look: the other
// application's entry, terminal emulators' programs, the clipboard, talvo's
// windows (read through the accessibility bus) and its files.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "child_processes.hpp"
#include "data_collector/writer/record_store.hpp"
#include "desktop_case.hpp"
#include "fake_volc_server.hpp"
#include "e2e_desk.hpp"
#include "process_group.hpp"
#include "support/private_network.hpp"
#include "terminal_emulators.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_until;

// In the parent: runs the case on a desktop of its own, then checks that no
// process it started (all carry a mark in their environment) outlives it.
bool in_e2e_case(std::chrono::seconds limit) {
    if (std::getenv("TALVO_DESKTOP_CASE")) return true;
    const std::string run = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    ::setenv("TALVO_E2E_RUN", run.c_str(), 1);
    auto options = test::with_window_manager();
    options.sound_server = true;
    options.limit = limit;
    test::in_desktop_case(options);
    ::unsetenv("TALVO_E2E_RUN");
    std::vector<pid_t> left;
    EXPECT_TRUE(wait_until([&] { return (left = processes_with("TALVO_E2E_RUN=" + run)).empty(); }, 15s))
        << [&] {
               std::string names;
               for (pid_t p : left) names += std::to_string(p) + " " + test::read_file("/proc/" + std::to_string(p) + "/cmdline") + "\n";
               return "helpers outlived the run:\n" + names;
           }();
    return false;
}

#define E2E_CASE(limit) \
    if (!in_e2e_case(limit)) return

json::Value first_record(const json::Value& config) {
    const auto& records = config["history"]["records"];
    return records.is_array() && !records.empty() ? records[0] : json::Value();
}

// The time of day, in seconds, of talvo's first log line holding `needle`
// (lines start "2026-12-16T23:56:33.553957Z"); -1 when there is none.
double log_seconds(const std::string& log, const std::string& needle) {
    const auto at = log.find(needle);
    if (at == std::string::npos) return -1;
    const auto line = log.rfind('\n', at);
    const auto start = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(log.c_str() + start, "%*4d-%*2d-%*2dT%d:%d:%lfZ", &h, &m, &sec) != 3) return -1;
    return h * 3600 + m * 60 + sec;
}

bool viewable(test::XClient& x, const std::string& title) {
    const auto w = x.find_window(title);
    return w && x.viewable(w);
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The part of the speech library's log about the audio it recognised.
struct Heard {
    int rate = 0;
    long samples = 0;
    long loud_ms = 0;
};
std::vector<Heard> heard(const std::string& log) {
    std::vector<Heard> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        Heard h;
        if (std::sscanf(line.c_str(), "audio rate=%d n=%ld loud_ms=%ld", &h.rate, &h.samples, &h.loud_ms) == 3)
            out.push_back(h);
    }
    return out;
}

TEST(DesktopE2e, ADictationLandsCleanedInTheOtherApplicationAndACorrectionTeachesAWord) {
    E2E_CASE(240s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    desk.service().set_judge_words({"Talvo"});

    const auto released = desk.hold_and_speak("period");
    ASSERT_TRUE(released);
    const auto landed = desk.app().wait_change(
        [](const test::TestGtkApp::Change& c) { return c.widget == "entry" && !c.text.empty(); }, 60s);
    ASSERT_TRUE(landed) << "nothing reached the entry";
    EXPECT_EQ(landed->text, kCleaned);
    EXPECT_EQ(desk.app().text("entry"), kCleaned);
    EXPECT_TRUE(wait_until([&] { return desk.control_up(); }, 2s)) << "Control stayed down after the paste";
    EXPECT_TRUE(wait_until([&] { return desk.app().command("read") == "clipboard old"; }, 10s))
        << "the clipboard did not get its old text back";

    // The pill's history record and counters.
    json::Value record;
    ASSERT_TRUE(wait_until([&] { return !(record = first_record(desk.config())).is_null(); }, 20s));
    EXPECT_EQ(record.value("recordType", ""), "transcription");
    EXPECT_EQ(record.value("rawText", ""), kRecognized);
    EXPECT_EQ(record.value("injectedText", ""), kCleaned);
    const auto stats = desk.config()["stats"];
    EXPECT_EQ(stats.value("totalCharsRaw", 0), std::string(kRecognized).size());
    EXPECT_GT(stats.value("totalDictationSeconds", 0.0), 1.0);

    // The stop writes its record after Ready, as the paste may already run.
    ASSERT_TRUE(wait_until([&] { return !data_collector::read_sessions(desk.data_dir()).records.empty(); }, 10s));
    const auto sessions = data_collector::read_sessions(desk.data_dir());
    ASSERT_TRUE(sessions.ok());
    ASSERT_EQ(sessions.records.size(), 1u);
    EXPECT_EQ(sessions.records[0].mode, "dictation");

    // The clean-up request names the application in front.
    const auto requests = desk.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, "clean-up");
    EXPECT_NE(requests[0].body.find("talvo_test_gtk_app"), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[0].body.find(kRecognized), std::string::npos) << requests[0].body;

    // The recognizer heard about two seconds holding the speech.
    const auto audio = heard(desk.sherpa_log());
    ASSERT_EQ(audio.size(), 1u) << desk.sherpa_log();
    EXPECT_EQ(audio[0].rate, 16000);
    // From the microphone's opening to the stop: the speech and a little
    // silence around it, nothing from before the press. The stop comes from
    // the page, which a loaded machine can keep seconds behind the release.
    EXPECT_GT(audio[0].loud_ms, 1500) << desk.sherpa_log();
    EXPECT_GT(audio[0].samples, 16000 * 2);
    const auto log = desk.talvo_log();
    const double pressed = log_seconds(log, "Toggle shortcut Alt+Period pressed");
    double stopped = log_seconds(log, "stop_session invoked");
    if (stopped < pressed) stopped += 24 * 3600;  // past midnight
    EXPECT_LT(audio[0].samples, 16000 * (stopped - pressed + 0.5))
        << "held " << desk.last_hold_seconds() << " s, stopped " << stopped - pressed << " s after the press";
    EXPECT_NE(desk.sherpa_log().find("detector made"), std::string::npos) << desk.sherpa_log();

    // Within the watch the user corrects the last word in place.
    ASSERT_TRUE(desk.wait_log("monitor: watching the field", 0, 10s)) << "the correction monitor did not start";
    for (int i = 0; i < 10; ++i) desk.x().tap("BackSpace");
    desk.x().type("Talvo.");
    const std::string edited = std::string(kCleaned).substr(0, std::string(kCleaned).size() - 10) + "Talvo.";
    ASSERT_TRUE(desk.app().wait_change([&](const auto& c) { return c.widget == "entry" && c.text == edited; }, 10s));

    ASSERT_TRUE(wait_until([&] { return desk.service().requests().size() == 2; }, 30s)) << "no judge request";
    const auto judge = desk.service().requests()[1];
    EXPECT_EQ(judge.kind, "judge");
    EXPECT_NE(judge.body.find("Talvo"), std::string::npos) << judge.body;

    json::Value word;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto words = desk.config()["dictionary"]["words"];
            if (words.is_array() && !words.empty()) word = words[0];
            return !word.is_null();
        },
        10s));
    EXPECT_EQ(word.value("text", ""), "Talvo");
    EXPECT_EQ(word.value("source", ""), "auto");
    EXPECT_TRUE(wait_until([&] { return data_collector::read_judge_samples(desk.data_dir()).records.size() == 1; }, 10s));
    EXPECT_TRUE(wait_until([&] { return data_collector::read_corrections(desk.data_dir()).records.size() == 1; }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            const auto toast = desk.x().find_window("talvo toast");
            return toast && desk.x().viewable(toast);
        },
        15s))
        << "the toast did not map";
}

TEST(DesktopE2e, WithAButtonFocusedNothingIsTypedAndTheFallbackCardOffersTheText) {
    E2E_CASE(180s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    ASSERT_EQ(desk.app().command("focus button"), "ok");

    ASSERT_TRUE(desk.hold_and_speak("period"));
    ASSERT_TRUE(wait_until([&] { return viewable(desk.x(), "talvo fallback"); }, 60s)) << "the card did not map";
    std::string card;
    EXPECT_TRUE(wait_until([&] { return (card = desk.accessible_text("talvo fallback")).find(kCleaned) != std::string::npos; },
                           30s))
        << "the card reads:\n" << card;

    EXPECT_TRUE(desk.app().changes().empty()) << desk.app().changes()[0].widget << ": " << desk.app().changes()[0].text;
    EXPECT_EQ(desk.app().text("button"), "Press");
    EXPECT_EQ(desk.count_log("inject_text invoked"), 1u);
    EXPECT_EQ(desk.count_log("pre-check: is_text_input_focused=false"), 1u);
    EXPECT_TRUE(desk.control_up());
    // The card may hold the only copy, so the dictation is kept in the history too.
    json::Value record;
    EXPECT_TRUE(wait_until([&] { return !(record = first_record(desk.config())).is_null(); }, 20s))
        << "the dictation the card holds is not in the history";
    EXPECT_EQ(record.value("injectedText", ""), kCleaned);
}

// An application that never fetches a paste, twice in a row, the second
// dictation started before the first paste's failure is known: the card
// keeps both texts, the first shown once the second dictation is over.
TEST(DesktopE2e, TwoPastesNobodyFetchesBothReachTheCardTheFirstAfterTheNextDictation) {
    E2E_CASE(240s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    const std::string first = "The first text nobody fetched.";
    const std::string second = "The second text nobody fetched.";

    ASSERT_EQ(desk.app().command("late"), "ok");
    desk.service().set_cleanup_answer(first);
    ASSERT_TRUE(desk.hold_and_speak("period"));
    ASSERT_TRUE(wait_until([&] { return desk.app().command("waiting") == "waiting yes"; }, 60s))
        << "the first paste's keys did not come";
    // Idle comes just after the keys went out; a press before it starts nothing.
    ASSERT_TRUE(desk.wait_log("Session state: Ready -> Idle", 0, 10s));

    // The next dictation starts at once; its clean-up is held, so it is not
    // over when the first paste's wait for a fetch runs out.
    ASSERT_EQ(desk.app().command("late"), "ok");
    desk.service().set_cleanup_answer(second);
    desk.service().hold_cleanups(true);
    ASSERT_TRUE(desk.hold_and_speak("period"));
    const auto failed = desk.wait_log("the pasted text was not fetched", 0, 30s);
    ASSERT_TRUE(failed) << "the first paste did not fail";
    const auto recorded = desk.wait_log("-> Recording", 0, 1s);
    ASSERT_TRUE(recorded);
    const auto recorded_again = desk.wait_log("-> Recording", *recorded + 1, 1s);
    ASSERT_TRUE(recorded_again && *recorded_again < *failed) << "the second dictation started after the first failed";
    desk.service().hold_cleanups(false);

    ASSERT_TRUE(desk.wait_log("the pasted text was not fetched", *failed + 1, 60s)) << "the second paste did not fail";
    ASSERT_TRUE(wait_until([&] { return viewable(desk.x(), "talvo fallback"); }, 30s)) << "the card did not map";
    std::string card;
    EXPECT_TRUE(wait_until(
        [&] {
            card = desk.accessible_text("talvo fallback");
            const auto at = card.find(first);
            return at != std::string::npos && card.find(second, at) != std::string::npos;
        },
        30s))
        << "the card reads:\n" << card;
    EXPECT_EQ(desk.count_log("inject_text invoked"), 2u);
    EXPECT_TRUE(desk.app().changes().empty()) << desk.app().changes()[0].widget << ": " << desk.app().changes()[0].text;
    // Both texts the card holds are kept in the history too.
    const auto texts = [&] {
        std::vector<std::string> out;
        const json::Value config = desk.config();
        const auto& records = config["history"]["records"];
        if (records.is_array())
            for (const auto& r : records) out.push_back(r.value("injectedText", ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> kept;
    EXPECT_TRUE(wait_until([&] { return (kept = texts()).size() >= 2; }, 20s)) << "the card's texts are not in the history";
    EXPECT_EQ(kept, (std::vector<std::string>{first, second}));
}

TEST(DesktopE2e, AltSpaceHeldOverSpeechAnswersInTheChatWindowAsTheReplyStreams) {
    E2E_CASE(180s);
    Desk desk;
    ASSERT_TRUE(desk.ready());

    ASSERT_TRUE(desk.hold_and_speak("space"));
    ASSERT_TRUE(wait_until([&] { return viewable(desk.x(), "talvo chat"); }, 60s)) << "the chat window did not map";
    std::string whole;
    for (const auto& piece : ChatService::chat_pieces()) whole += piece;
    const std::string first = ChatService::chat_pieces()[0];
    std::string page;
    EXPECT_TRUE(wait_until([&] { return (page = desk.accessible_text("talvo chat")).find(first) != std::string::npos; },
                           60s))
        << "the reply's first piece did not show; the chat window reads:\n" << page;
    EXPECT_EQ(page.find(whole), std::string::npos) << "the reply was whole before its end was sent";
    desk.service().release_chat();
    // The whole reply, and the user's words once the turn is over.
    EXPECT_TRUE(wait_until(
        [&] {
            page = desk.accessible_text("talvo chat");
            return page.find(whole) != std::string::npos && page.find(kRecognized) != std::string::npos;
        },
        60s))
        << "the chat window reads:\n" << page;

    const auto requests = desk.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, "chat");
    EXPECT_NE(requests[0].body.find(kRecognized), std::string::npos);
    json::Value record;
    EXPECT_TRUE(wait_until([&] { return !(record = first_record(desk.config())).is_null(); }, 20s));
    EXPECT_EQ(record.value("recordType", ""), "chat") << record.dump();
    EXPECT_TRUE(desk.app().changes().empty()) << "a chat inserts nothing";
}

TEST(DesktopE2e, ADoubleClickOnThePillWhileTheCleanUpIsHeldCancelsAndPastesNothing) {
    E2E_CASE(180s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    desk.service().hold_cleanups(true);

    ASSERT_TRUE(desk.hold_and_speak("period"));
    ASSERT_TRUE(wait_until([&] { return desk.service().arrived() == 1; }, 60s)) << "no clean-up request";
    test::XWindow pill = 0;
    ASSERT_TRUE(wait_until([&] { return (pill = desk.x().find_window("talvo floating")) && desk.x().viewable(pill); }, 10s))
        << "the pill is not shown";
    // The pill maps first and is placed after: click it where it stays, centred
    // on the desk's 1280 x 800 screen with its top at 72 % of the height.
    const test::XGeometry placed{580, 576, 120, 40};
    ASSERT_TRUE(wait_until([&] { return desk.x().geometry(pill) == placed; }, 10s))
        << "the pill is not placed: " << desk.x().geometry(pill).x << "," << desk.x().geometry(pill).y;
    // Pressed and moved, the capsule takes the window along.
    int cx = placed.x + static_cast<int>(placed.width) / 2, cy = placed.y + static_cast<int>(placed.height) / 2;
    desk.x().move_pointer(cx, cy);
    desk.x().button(1, true);
    int travel = 0;
    ASSERT_TRUE(wait_until([&] {
        if (travel < 200) travel += 5;
        desk.x().move_pointer(cx + travel, cy - travel / 2);
        return desk.x().geometry(pill).x != placed.x;
    }, 10s)) << "pressing and moving the pill did not move it";
    desk.x().move_pointer(cx + 200, cy - 100);
    desk.x().button(1, false);
    const test::XGeometry dragged{placed.x + 200, placed.y - 100, 120, 40};
    EXPECT_TRUE(wait_until([&] { return desk.x().geometry(pill) == dragged; }, 10s))
        << "the pill is at " << desk.x().geometry(pill).x << "," << desk.x().geometry(pill).y;
    // The window manager lets go of the pointer once it has handled the release.
    ASSERT_TRUE(wait_until([&] { return !desk.x().pointer_grabbed(); }, 10s));
    cx += 200;
    cy -= 100;

    // A double click on it does not move it: it cancels.
    desk.x().click(cx, cy);
    desk.x().click(cx, cy);
    ASSERT_TRUE(desk.wait_log("cancel_session invoked", 0, 10s)) << "the double click did not reach the pill";
    ASSERT_TRUE(desk.wait_log("-> Idle", 0, 10s));
    desk.service().hold_cleanups(false);

    // The next dictation lands alone: the cancelled one left nothing behind.
    ASSERT_TRUE(desk.hold_and_speak("period"));
    ASSERT_TRUE(desk.app().wait_change([](const auto& c) { return c.widget == "entry" && !c.text.empty(); }, 60s));
    EXPECT_EQ(desk.app().text("entry"), kCleaned);
    EXPECT_EQ(desk.count_log("inject_text invoked"), 1u);
}

TEST(DesktopE2e, ADictationLandsExactlyInEachTerminalAndTheApplicationStillGetsControlV) {
    E2E_CASE(300s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    ASSERT_EQ(desk.app().command("own primary selected"), "ok");
    const fs::path home = std::getenv("HOME");

    std::size_t turns = 0;
    for (const auto& terminal : test::terminal_emulators()) {
        SCOPED_TRACE(terminal.program);
        std::string why_not;
        auto t = test::CatTerminal::start(terminal, home, desk.x(), why_not);
        ASSERT_TRUE(t) << why_not;
        ASSERT_TRUE(desk.hold_and_speak("period"));
        ++turns;
        // The session is over once Idle: nothing more reaches the terminal.
        ASSERT_TRUE(wait_until([&] { return desk.count_log("Session state: Ready -> Idle") >= turns; }, 60s));
        const std::string pasted = test::as_pasted(kCleaned, terminal);
        EXPECT_EQ(t->wait_received(pasted.size()), pasted) << "no ^V, no Return, nothing twice, not typed";
        EXPECT_TRUE(wait_until([&] { return desk.control_up() && !desk.x().key_is_down("Shift_L"); }, 2s))
            << "a modifier stayed down";
        // Put back once the terminal fetched the text, which may be after Idle.
        EXPECT_TRUE(wait_until([&] { return desk.app().command("read") == "clipboard old"; }, 10s));
        EXPECT_TRUE(wait_until([&] { return desk.app().command("read primary") == "primary selected"; }, 10s));
    }
    EXPECT_EQ(desk.count_log("pre-check: paste chord Shift+Insert"), 1u);
    EXPECT_EQ(desk.count_log("pre-check: paste chord Control+Shift+V"), 2u);

    // The GTK application, focused again, still gets Control+V.
    ASSERT_EQ(desk.app().command("focus entry"), "ok");
    ASSERT_TRUE(wait_until([&] { return desk.x().active_window() == desk.app().window_id() && desk.app().active(); }, 10s));
    ASSERT_TRUE(desk.hold_and_speak("period"));
    ASSERT_TRUE(desk.app().wait_change([](const auto& c) { return c.widget == "entry" && !c.text.empty(); }, 60s))
        << "nothing reached the entry";
    EXPECT_EQ(desk.app().text("entry"), kCleaned);
    EXPECT_EQ(desk.count_log("pre-check: paste chord Control+V"), 1u);
    EXPECT_TRUE(wait_until([&] { return desk.control_up(); }, 2s));
}

TEST(DesktopE2e, TenDictationsInARowAllLandOnceWithControlUpAfterEveryPaste) {
    E2E_CASE(300s);
    Desk desk;
    ASSERT_TRUE(desk.ready());

    // Each lands once, after the ones before it.
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(desk.hold_and_speak("period")) << "dictation " << i;
        const std::string expected = repeated(kCleaned, i);
        ASSERT_TRUE(desk.app().wait_change([&](const auto& c) { return c.widget == "entry" && c.text == expected; }, 60s))
            << "dictation " << i << " did not land; the entry holds " << desk.app().text("entry").value_or("?");
        EXPECT_TRUE(wait_until([&] { return desk.control_up(); }, 2s)) << "Control down after paste " << i;
        // The next press comes once this session is over, as a user's would.
        ASSERT_TRUE(wait_until([&] { return desk.count_log("Session state: Ready -> Idle") >= static_cast<std::size_t>(i); },
                               30s));
    }
    EXPECT_EQ(desk.count_log("inject_text invoked"), 10u);
    EXPECT_EQ(desk.app().text("entry"), repeated(kCleaned, 10));
    EXPECT_TRUE(wait_until([&] { return desk.app().command("read") == "clipboard old"; }, 10s));
}

// Held to talk, the Period let go before the Alt: the text is ready while
// Alt is still down (as when a broken cloud recognition ends the recording
// while both are held), and Control+Alt+V would paste nothing. The paste
// waits for the Alt to come up.
TEST(DesktopE2e, ATextReadyWhileTheHotkeysAltIsStillHeldIsPastedOnceItIsUp) {
    E2E_CASE(180s);
    Desk desk;
    ASSERT_TRUE(desk.ready());

    ASSERT_TRUE(desk.hold_and_speak("period", true));
    ASSERT_TRUE(wait_until(
        [&] {
            return desk.count_log("Waiting for the held modifier keys to come up") > 0 ||
                   desk.count_log("Session state: Ready -> Idle") > 0;
        },
        60s))
        << "no paste came";
    EXPECT_TRUE(desk.app().changes().empty()) << "pasted with Alt held";
    desk.x().key("Alt_L", false);

    const auto landed = desk.app().wait_change(
        [](const test::TestGtkApp::Change& c) { return c.widget == "entry" && !c.text.empty(); }, 30s);
    ASSERT_TRUE(landed) << "nothing reached the entry";
    EXPECT_EQ(landed->text, kCleaned);
    EXPECT_TRUE(wait_until([&] { return desk.control_up(); }, 2s));
    EXPECT_TRUE(wait_until([&] { return desk.app().command("read") == "clipboard old"; }, 10s));
    EXPECT_FALSE(viewable(desk.x(), "talvo fallback"));
}

// The cloud recognizer's fixed host, in the case's private network.
constexpr const char* kCloudHost = "openspeech.bytedance.com";
constexpr const char* kCloudText = "words heard before the break";

// Push-to-talk on the cloud recognizer, which breaks while Alt+Period is
// held: the recording ends and the text is ready with both keys down. While
// Period is down the X server gives every key to talvo's own grab, the
// paste's too; let go of Alt first, then of Period, the text is pasted once,
// after both came up, and no card shows.
TEST(DesktopE2e, ACloudBreakWhileAltPeriodIsHeldPastesOnceAfterAltThenPeriodAreUp) {
    if (!std::getenv("TALVO_DESKTOP_CASE")) {
        // The whole desktop runs in it, so that talvo's fixed host is the stand-in.
        std::string why_not;
        if (!test::enter_private_network({kCloudHost}, why_not)) GTEST_SKIP() << why_not;
    }
    E2E_CASE(180s);
    const auto certificate = stt::testing::make_test_certificate({kCloudHost}, {});
    stt::testing::FakeVolcServer cloud(
        {.tls = certificate, .script = stt::testing::broken_after_text(kCloudText), .port = 443});
    const fs::path ca = fs::path(std::getenv("HOME")) / "cloud-ca.pem";
    std::ofstream(ca) << certificate.cert_pem;

    DeskOptions options;
    options.settings = [](json::Value& config) {
        config["stt"]["provider"] = "volc";
        config["volcAsr"]["enabled"] = true;
        config["volcAsr"]["useBuiltin"] = false;
        config["volcAsr"]["appId"] = "app-e2e";
        config["volcAsr"]["accessToken"] = "token-e2e";
        config["polish"]["enabled"] = false;  // the recognised text is what lands
    };
    options.env = {{"SSL_CERT_FILE", ca.string()}};
    Desk desk(options);
    ASSERT_TRUE(desk.ready());

    desk.x().key("Alt_L", true);
    desk.x().key("period", true);
    ASSERT_TRUE(desk.wait_log("inject_text invoked", 0, 60s)) << "the break brought no text to insert";
    // The hotkey's keys, or (as once) only its Alt.
    ASSERT_TRUE(desk.wait_log("keys to come up", 0, 10s)) << "the keys did not wait";
    EXPECT_EQ(desk.count_log("Volc ASR streaming: the stream broke"), 1u) << "not ended by the break";
    // The user talks on a while, past where the keys once went out anyway.
    std::this_thread::sleep_for(1500ms);
    desk.x().key("Alt_L", false);
    ASSERT_TRUE(wait_until([&] { return !desk.x().key_is_down("Alt_L"); }, 5s));
    std::this_thread::sleep_for(500ms);  // and lets go of Period a moment after Alt
    EXPECT_TRUE(desk.app().changes().empty()) << "sent while Period was down";
    EXPECT_EQ(desk.count_log("injection:result"), 0u);
    desk.x().key("period", false);

    const auto landed = desk.app().wait_change(
        [](const test::TestGtkApp::Change& c) { return c.widget == "entry" && !c.text.empty(); }, 30s);
    ASSERT_TRUE(landed) << "nothing reached the entry";
    EXPECT_EQ(landed->text, kCloudText);
    ASSERT_TRUE(desk.wait_log("Session state: Ready -> Idle", 0, 30s));
    EXPECT_TRUE(wait_until([&] { return desk.app().command("read") == "clipboard old"; }, 10s));
    EXPECT_EQ(desk.app().text("entry"), kCloudText) << "pasted more than once";
    EXPECT_EQ(desk.count_log("inject_text invoked"), 1u);
    EXPECT_TRUE(wait_until([&] { return desk.control_up(); }, 2s));
    EXPECT_FALSE(viewable(desk.x(), "talvo fallback"));
}

// What the pill tells a screen reader while it shows an error: its words
// and the whole message, found within `limit`, else what it held last.
std::string pill_told(Desk& desk, const std::string& needle, std::chrono::milliseconds limit = 20s) {
    std::string told;
    wait_until([&] { return (told = desk.accessible_text("talvo floating")).find(needle) != std::string::npos; },
               limit);
    return told;
}

// The clean-up service fails: the raw text is pasted as it was, and the pill
// says that the clean-up did not happen and why.
TEST(DesktopE2e, ACleanUpAnswering500PastesTheRawTextAndThePillSaysWhy) {
    E2E_CASE(180s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    desk.service().fail_cleanups(500);

    ASSERT_TRUE(desk.hold_and_speak("period"));
    const auto landed = desk.app().wait_change(
        [](const test::TestGtkApp::Change& c) { return c.widget == "entry" && !c.text.empty(); }, 60s);
    ASSERT_TRUE(landed) << "nothing reached the entry";
    EXPECT_EQ(landed->text, kRecognized);
    const std::string told = pill_told(desk, "AI 润色未完成，已粘贴识别原文（Polish error: API error 500");
    EXPECT_NE(told.find("润色未完成"), std::string::npos) << told;
    EXPECT_NE(told.find("AI 润色未完成，已粘贴识别原文（Polish error: API error 500"), std::string::npos) << told;
    EXPECT_EQ(desk.app().text("entry"), kRecognized) << "pasted more than once";
    EXPECT_EQ(desk.service().requests().size(), 1u);
}

// A headset unplugged mid-sentence: the recording ends by itself with the
// microphone's reason, and the words heard before the drop are pasted.
TEST(DesktopE2e, AMicrophoneUnloadedMidwayEndsTheRecordingAndPastesTheWordsBeforeIt) {
    E2E_CASE(180s);
    // The pipe's reader goes with the microphone: the test's writes must fail, not end it.
    ::signal(SIGPIPE, SIG_IGN);
    Desk desk;
    ASSERT_TRUE(desk.ready());

    bool ended_by_itself = false;
    ASSERT_TRUE(desk.hold_and_speak("period", false, [&] {
        ASSERT_TRUE(desk.unload_microphone());
        // Before the keys come up: nothing but the microphone ends it.
        ended_by_itself = desk.wait_log("The microphone failed during the recording", 0, 30s).has_value();
    }));
    ASSERT_TRUE(ended_by_itself) << "the recording went on without its microphone";
    const auto landed = desk.app().wait_change(
        [](const test::TestGtkApp::Change& c) { return c.widget == "entry" && !c.text.empty(); }, 60s);
    ASSERT_TRUE(landed) << "nothing reached the entry";
    EXPECT_EQ(landed->text, kCleaned);
    const std::string told = pill_told(desk, "麦克风已断开，录音已结束（PulseAudio: the stream failed: ");
    EXPECT_NE(told.find("麦克风已断开，录音已结束（PulseAudio: the stream failed: "), std::string::npos) << told;
    // What the recognizer heard was the speech before the drop.
    const auto audio = heard(desk.sherpa_log());
    ASSERT_EQ(audio.size(), 1u) << desk.sherpa_log();
    EXPECT_GT(audio[0].loud_ms, 1500) << desk.sherpa_log();
    EXPECT_EQ(desk.count_log("inject_text invoked"), 1u);
}

// Alt+F4 or the taskbar's Close on the main window: with the close action
// "minimize" and no tray on this desktop the window is minimized, not
// destroyed, and its page goes on turning the hotkey into dictations.
TEST(DesktopE2e, ADictationLandsAfterTheMainWindowWasClosedFromOutside) {
    E2E_CASE(240s);
    DeskOptions options;
    options.settings = [](json::Value& config) { config["general"]["closeAction"] = "minimize"; };
    Desk desk(options);
    ASSERT_TRUE(desk.ready());
    const auto main = desk.x().find_window("talvo");
    ASSERT_TRUE(main && desk.x().viewable(main));
    desk.x().request_close(main);
    ASSERT_TRUE(wait_until([&] { return !desk.x().viewable(main); }, 30s)) << "the main window stayed";
    EXPECT_EQ(desk.x().wm_state(main), 3) << "the main window is not minimized";

    ASSERT_EQ(desk.app().command("focus entry"), "ok");
    ASSERT_TRUE(wait_until([&] { return desk.x().active_window() == desk.app().window_id() && desk.app().active(); }, 30s));
    ASSERT_TRUE(desk.hold_and_speak("period"));
    EXPECT_TRUE(desk.app().wait_change([&](const auto& c) { return c.widget == "entry" && c.text == kCleaned; }, 60s))
        << "the entry holds " << desk.app().text("entry").value_or("?");
    EXPECT_EQ(desk.x().find_window("talvo"), main) << "the main window was made again";
}

// talvo's pages share one web process. When it ends (it crashed, or WebKit
// ended it), the pages load again at once: the main page, which turns the
// hotkeys into dictations, shows its window as at start, and the next
// dictation lands in the application that has the focus.
TEST(DesktopE2e, ADictationLandsAfterThePagesWebProcessEnded) {
    E2E_CASE(240s);
    Desk desk;
    ASSERT_TRUE(desk.ready());
    const auto web = test::children_named(desk.talvo_pid(), "WebKitWebProcess");
    ASSERT_EQ(web.size(), 1u) << "the pages share one web process";
    const std::size_t from = desk.talvo_log().size();
    ASSERT_EQ(::kill(web[0], SIGKILL), 0);

    for (const char* line : {"Page call cmd=register_hotkeys window=main", "Page call cmd=window:show window=main",
                             "Page loaded window=floating", "Page loaded window=fallback",
                             "Page loaded window=dictionary-toast"}) {
        ASSERT_TRUE(desk.wait_log(line, from, 60s)) << "the pages did not load again (" << line << ")";
    }
    EXPECT_TRUE(viewable(desk.x(), "talvo"));
    ASSERT_EQ(desk.app().command("focus entry"), "ok");
    ASSERT_TRUE(wait_until([&] { return desk.x().active_window() == desk.app().window_id() && desk.app().active(); }, 30s));

    ASSERT_TRUE(desk.hold_and_speak("period"));
    EXPECT_TRUE(desk.app().wait_change([&](const auto& c) { return c.widget == "entry" && c.text == kCleaned; }, 60s))
        << "the entry holds " << desk.app().text("entry").value_or("?");
}

}  // namespace
}  // namespace talvo::e2e
