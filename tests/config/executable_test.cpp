// The settings commands in the real talvo executable with no session bus,
// so no keyring: called over the browser bridge as a window calls them.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <fstream>
#include <thread>

#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::bridge_call;

using test::read_text;

class SettingsExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        AppConfig c = default_app_config();
        c.ai.api_key = "sk-leaked";
        c.dictionary.words.push_back(DictionaryWord{"w1", "Talvo", "manual", std::nullopt, 3});
        c.dictionary.auto_learn_enabled = false;
        c.profile.occupation = "engineer";
        c.stats.total_sessions = 12;
        fs::create_directories(home.config().parent_path());
        std::ofstream(home.config()) << write_app_config_pretty(c);
        talvo.emplace(TALVO_EXECUTABLE, home.path());
        ASSERT_TRUE(talvo->started()) << read_text(home.path() / "stderr");
        ASSERT_EQ(page.open(talvo->port(), talvo->ipc("main"), talvo->origin()), 101);
        ASSERT_TRUE(test::wait_until_ready(page, id));
    }
    void TearDown() override {
        if (talvo) EXPECT_EQ(talvo->stop(), 0);
    }

    test::TempHome home{"talvo-config-exe"};
    std::optional<test::BridgedTalvo> talvo;
    test::BridgeClient page;
    int id = 0;
};

TEST_F(SettingsExecutable, AKeyKeptInTheFileIsGoneOnceItsFieldIsEmptied) {
    ASSERT_NE(read_text(home.config()).find("sk-leaked"), std::string::npos) << "kept for want of a keyring";
    const auto emptied = bridge_call(page, ++id, "update_config", R"({"partial":{"ai":{"apiKey":""}}})");
    ASSERT_TRUE(emptied.value("ok", false)) << emptied.dump();
    EXPECT_EQ(emptied["value"]["ai"]["apiKey"], "");
    EXPECT_EQ(read_text(home.config()).find("sk-leaked"), std::string::npos);
    const auto read_back = bridge_call(page, ++id, "get_config");
    EXPECT_EQ(read_back["value"]["ai"]["apiKey"], "");
}

TEST_F(SettingsExecutable, AChangeThatIsNotWellFormedChangesNothingAndSaysSo) {
    const std::string before = read_text(home.config());
    const char* partials[] = {
        R"({"partial":{"dictionary":[]}})",
        R"({"partial":{"profile":[]}})",
        R"({"partial":{"stats":[]}})",
        R"({"partial":null})",
        R"({"partial":3})",
        R"({"partial":"x"})",
        R"({"partial":[]})",
        R"({"partial":{"stt":{"modelId":"../models"}}})",
        R"({"partial":{"general":{"language":"zh\u0000"}}})",
        // A zero-width character copied along inside a key or an id.
        R"({"partial":{"ai":{"apiKey":"sk-new\u200b2"}}})",
        R"({"partial":{"volcAsr":{"appId":"12\ufeff34"}}})",
    };
    for (const char* args : partials) {
        SCOPED_TRACE(args);
        const auto answer = bridge_call(page, ++id, "update_config", args);
        EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer.dump();
    }
    const auto device = bridge_call(page, ++id, "set_audio_device", R"({"deviceId":"mic\u001b[2J"})");
    EXPECT_FALSE(device.value("ok", true)) << device.dump();

    const auto config = bridge_call(page, ++id, "get_config");
    ASSERT_TRUE(config.value("ok", false)) << config.dump();
    const auto now = app_config_from_value(config["value"]).value();
    ASSERT_EQ(now.dictionary.words.size(), 1u);
    EXPECT_EQ(now.dictionary.words[0].text, "Talvo");
    EXPECT_FALSE(now.dictionary.auto_learn_enabled);
    EXPECT_EQ(now.profile.occupation, "engineer");
    EXPECT_EQ(now.stats.total_sessions, 12u);
    EXPECT_EQ(now.audio.device_id, std::nullopt);
    EXPECT_EQ(read_text(home.config()), before);
}

// Characters that show nothing (soft hyphen, direction marks and controls,
// tag characters) inside a key or an id: refused with a reason that says
// so, the file untouched; at the ends they are kept, as white space is.
TEST_F(SettingsExecutable, AnInvisibleCharacterInsideAKeyOrAnIdIsRefusedAndSaysSo) {
    const std::string before = read_text(home.config());
    const std::pair<const char*, const char*> refused[] = {
        {R"({"partial":{"ai":{"apiKey":"sk-new\u00ad2"}}})", "API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴"},
        {R"({"partial":{"volcAsr":{"appId":"12\u200e34"}}})", "App ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴"},
        {R"({"partial":{"volcAsr":{"accessToken":"tok\u202een"}}})",
         "Access Token 中间含有不可见字符，请重新复制完整的 Token 后粘贴"},
        {R"({"partial":{"volcAsr":{"resourceId":"volc.\u2066x"}}})",
         "Resource ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴"},
        {R"({"partial":{"volcAsr":{"resourceId":"volc.\udb40\udc41x"}}})",
         "Resource ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴"},
        {R"({"partial":{"ai":{"apiKey":"sk-new\u200b2"}}})", "API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴"},
        // White space keeps its own reason.
        {R"({"partial":{"ai":{"apiKey":"sk-new 2"}}})", "API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴"},
    };
    for (const auto& [args, reason] : refused) {
        SCOPED_TRACE(args);
        const auto answer = bridge_call(page, ++id, "update_config", args);
        EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_EQ(answer["error"], reason) << answer.dump();
    }
    EXPECT_EQ(read_text(home.config()), before);

    // The same road takes a clean id, and one with them at its ends.
    const auto clean = bridge_call(page, ++id, "update_config", R"({"partial":{"volcAsr":{"appId":"app-clean"}}})");
    ASSERT_TRUE(clean.value("ok", false)) << clean.dump();
    EXPECT_EQ(parse_app_config(read_text(home.config()))->volc_asr.app_id, "app-clean");
    const auto ends =
        bridge_call(page, ++id, "update_config", R"({"partial":{"volcAsr":{"resourceId":"\u2066volc.x\u00ad "}}})");
    ASSERT_TRUE(ends.value("ok", false)) << ends.dump();
    EXPECT_EQ(parse_app_config(read_text(home.config()))->volc_asr.resource_id, "\u2066volc.x\u00ad ");
}

// Two windows walking every kind of setting while the data folder cannot be
// written, each with a whole round of calls in flight at once as a page
// sends them: every call is answered once, under its own id and on its own
// socket, the unsaved reason among them, and the program does not fail under
// the mix (run under the sanitizers too).
TEST_F(SettingsExecutable, TwoWindowsWalkingTheSettingsWhileNothingSavesAreEachAnswered) {
    const fs::path folder = home.config().parent_path();
    const fs::path away = folder.string() + ".away";
    fs::rename(folder, away);
    std::ofstream(folder) << "";  // a file where the data folder was: no write gets in, even as root

    const std::vector<std::pair<std::string, std::string>> walk = {
        {"update_config", R"({"partial":{"general":{"language":"en-US"}}})"},
        {"get_settings_unsaved", "{}"},
        {"update_config", R"({"partial":{"stt":{"language":"en"}}})"},
        {"get_config", "{}"},
        {"update_config", R"({"partial":{"ai":{"model":"m-1"}}})"},
        {"get_settings_unsaved", "{}"},
        {"update_hotkeys", R"({"config":{"toggle":"Ctrl+Alt+D","toggleTranslate":"Ctrl+Alt+T","toggleChat":""}})"},
        {"get_config_notice", "{}"},
        {"update_config", R"({"partial":{"translation":{"targetLanguage":"ja"}}})"},
        {"set_audio_device", R"({"deviceId":"mic-1"})"},
        {"get_settings_unsaved", "{}"},
        {"list_audio_devices", "{}"},
        {"get_stt_models", "{}"},
        {"get_vad_status", "{}"},
        {"get_autostart", "{}"},
        {"get_app_status", "{}"},
        {"get_collection_stats", "{}"},
        {"dictionary_sent_counts", R"({"words":[{"text":"词","frequency":1}]})"},
        {"update_config", R"({"partial":{"general":{"language":"zh-CN"},"stt":{"language":"zh-CN"}}})"},
        {"get_settings_unsaved", "{}"},
    };
    constexpr int kRounds = 15;
    test::BridgeClient second;
    ASSERT_EQ(second.open(talvo->port(), talvo->ipc("settings"), talvo->origin()), 101);
    std::vector<std::thread> windows;
    std::atomic<int> unsaved_read{0};
    for (test::BridgeClient* window : {&page, &second}) {
        windows.emplace_back([&, window] {
            // Ids of their own per window: an answer that crossed to the other
            // socket names no call in flight here.
            int call = window == &page ? 1000 : 100000;
            for (int round = 0; round < kRounds; ++round) {
                std::map<int, std::string> sent;  // id -> command
                for (const auto& [name, args] : walk) {
                    sent[++call] = name;
                    window->send(R"({"id":)" + std::to_string(call) + R"(,"cmd":")" + name + R"(","args":)" + args +
                                 "}");
                }
                while (!sent.empty()) {
                    const auto text = window->read(std::chrono::seconds(10));
                    ASSERT_TRUE(text) << sent.size() << " calls unanswered, " << sent.begin()->second << " first";
                    const auto a = json::parse_value(*text);
                    ASSERT_TRUE(a && a->is_object()) << *text;
                    if (a->contains("event")) continue;
                    const auto found = sent.find(a->value("id", -1));
                    ASSERT_NE(found, sent.end()) << "an answer to no call in flight: " << *text;
                    const std::string name = found->second;
                    sent.erase(found);
                    if (!a->value("ok", false)) {
                        const std::string error = (*a)["error"].get<std::string>();
                        EXPECT_EQ(error.find("failed unexpectedly"), std::string::npos) << name << ": " << error;
                    }
                    if (name == "get_settings_unsaved") {
                        ASSERT_TRUE(a->value("ok", false)) << *text;
                        EXPECT_TRUE((*a)["value"].is_string()) << *text;
                        ++unsaved_read;
                    }
                }
            }
        });
    }
    for (auto& w : windows) w.join();
    EXPECT_EQ(unsaved_read, 2 * kRounds * 4);
    fs::remove(folder);
    fs::rename(away, folder);
    EXPECT_EQ(read_text(home.path() / "stderr").find("Sanitizer"), std::string::npos)
        << read_text(home.path() / "stderr").substr(0, 20000);
}

// The shortcut fields: each field that takes the focus holds the shortcuts
// for a minute at most, and every hold's limit comes, let go or not. Once
// they have come, the settings still read as before in both windows, and
// the program ends cleanly. (A limit once let go of the program's state,
// and the next read of the unsaved reason answered a failed allocation.)
TEST_F(SettingsExecutable, TheLimitsOfShortcutHoldsLeaveTheSettingsReadable) {
    const auto held = bridge_call(page, ++id, "set_shortcut_capture", R"({"capturing":true})");
    ASSERT_TRUE(held.value("ok", false)) << held.dump();
    // Answered; without a desktop the shortcuts themselves are refused.
    const auto back = bridge_call(page, ++id, "set_shortcut_capture", R"({"capturing":false})");
    ASSERT_TRUE(back.contains("ok")) << back.dump();
    // The second field is left as a closed window leaves it: its limit, the
    // later of the two, says so in the log.
    ASSERT_TRUE(bridge_call(page, ++id, "set_shortcut_capture", R"({"capturing":true})").value("ok", false));
    constexpr std::string_view kEnded = "A shortcut field kept the keys past the limit";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (read_text(home.path() / "stderr").find(kEnded) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_text(home.path() / "stderr");
        const auto ended = talvo->wait_exit(std::chrono::milliseconds(100));
        ASSERT_FALSE(ended) << "talvo ended with " << *ended << " while the holds ran out";
    }

    test::BridgeClient second;
    ASSERT_EQ(second.open(talvo->port(), talvo->ipc("settings"), talvo->origin()), 101);
    for (test::BridgeClient* window : {&page, &second}) {
        for (int round = 0; round < 20; ++round) {
            const auto unsaved = bridge_call(*window, ++id, "get_settings_unsaved");
            ASSERT_TRUE(unsaved.value("ok", false)) << unsaved.dump();
            EXPECT_TRUE(unsaved["value"].is_null()) << unsaved.dump();
            const auto config = bridge_call(*window, ++id, "get_config");
            ASSERT_TRUE(config.value("ok", false)) << config.dump();
            EXPECT_EQ(config["value"]["profile"]["occupation"], "engineer");
        }
    }
    const auto changed = bridge_call(page, ++id, "update_config", R"({"partial":{"ai":{"model":"m-2"}}})");
    ASSERT_TRUE(changed.value("ok", false)) << changed.dump();
    EXPECT_EQ(parse_app_config(read_text(home.config()))->ai.model, "m-2");
}

// A frame that is not JSON as a whole but whose id reads is answered, so
// the page's call settles.
TEST_F(SettingsExecutable, AnUnreadableFrameWithAReadableIdIsAnswered) {
    const int call = ++id;
    page.send(R"({"id":)" + std::to_string(call) +
              R"(,"cmd":"update_config","args":{"partial":{"profile":{"bio":"\udc00"}}}})");
    std::optional<json::Value> answer;
    while (!answer) {
        const auto message = page.read();
        ASSERT_TRUE(message) << "no answer";
        auto parsed = json::parse_value(*message).value();
        if (parsed.value("id", -1) == call) answer = std::move(parsed);
    }
    EXPECT_FALSE(answer->value("ok", true));
    EXPECT_NE((*answer)["error"].get<std::string>().find("surrogate"), std::string::npos) << answer->dump();
}

// The start-at-login switch on a program that is replaced while it runs
// (a rebuild, an upgrade): the entry names the running program's path, the
// switch reads what the entry on disk says, and with nothing at that path
// the switch is refused rather than writing an entry that starts nothing.
TEST(StartAtLoginExecutable, TheEntryNamesTheRunningProgramAndTheSwitchReadsTheEntryOnDisk) {
    test::TempHome home{"talvo-autostart-exe"};
    const fs::path program = home.path() / "bin" / "talvo";
    fs::create_directories(program.parent_path());
    fs::copy_file(TALVO_EXECUTABLE, program);
    test::BridgedTalvo talvo(program.string(), home.path());
    ASSERT_TRUE(talvo.started()) << read_text(home.path() / "stderr");
    test::BridgeClient page;
    int id = 0;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("settings"), talvo.origin()), 101);
    ASSERT_TRUE(test::wait_until_ready(page, id));
    const fs::path entry = home.path() / "config" / "autostart" / "com.talvo.app.desktop";

    auto on = bridge_call(page, ++id, "set_autostart", R"({"enabled":true})");
    ASSERT_TRUE(on.value("ok", false)) << on.dump();
    EXPECT_NE(read_text(entry).find("Exec=\"" + program.string() + "\"\n"), std::string::npos) << read_text(entry);
    EXPECT_EQ(bridge_call(page, ++id, "get_autostart")["value"], true);
    // The desktop's own start-up tool removes the entry.
    fs::remove(entry);
    EXPECT_EQ(bridge_call(page, ++id, "get_autostart")["value"], false);

    // Replaced while running: gone first, then a new program at the path.
    fs::remove(program);
    on = bridge_call(page, ++id, "set_autostart", R"({"enabled":true})");
    EXPECT_FALSE(on.value("ok", true)) << on.dump();
    EXPECT_NE(on.dump().find("is no longer there"), std::string::npos) << on.dump();
    EXPECT_FALSE(fs::exists(entry));
    fs::copy_file(TALVO_EXECUTABLE, program);
    on = bridge_call(page, ++id, "set_autostart", R"({"enabled":true})");
    ASSERT_TRUE(on.value("ok", false)) << on.dump();
    EXPECT_NE(read_text(entry).find("Exec=\"" + program.string() + "\"\n"), std::string::npos) << read_text(entry);
    EXPECT_EQ(bridge_call(page, ++id, "get_autostart")["value"], true);
    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo
