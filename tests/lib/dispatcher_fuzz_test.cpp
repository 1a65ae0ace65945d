// Every command called with malformed argument objects: wrong types, missing
// keys, huge numbers, deep nesting, broken text. Each call must be answered
// exactly once, and never take the process down.

#include <gtest/gtest.h>

#include <random>

#include "app_harness.hpp"
#include "lib/command_table.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;

// Every payload key any command reads.
const char* const kKeys[] = {"panel",    "chatId",   "text",   "query", "partial", "words",      "provider",
                             "key",      "config",   "ids",    "requestId", "approved", "deviceId",  "modelId",
                             "enabled",  "data",     "cols",   "rows",  "userOpenId", "limit",   "chatName",
                             "messages"};

std::string nested(int depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// Values that no argument of any command accepts as it is, or accepts only
// at a border.
std::vector<std::string> odd_values() {
    return {
        "null", "true", "false", "0", "-1", "2.5", "-0.0", "1e308", "-1e308", "1e400",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "65535", "65536", "4294967295", "4294967296", "\"\"", "\"text\"", "\"\\u0000\"", "\"\\ud800\"",
        "\"" + std::string(100000, 'x') + "\"", "[]", "[1,2,3]", "[256]", "[-1]", "[\"a\",1]", "{}",
        "{\"toggle\":1}", "{\"a\":{\"b\":[]}}", "[{}]", "[null]", "[[1]]",
        nested(100, "[", "]"), nested(100, "{\"k\":", "}"), nested(127, "[", "]"), nested(200, "[", "]"),
    };
}

// Payloads that are no object at all, or not even JSON.
std::vector<std::optional<std::string>> odd_payloads() {
    return {
        std::nullopt,  // a raw byte body
        "", "null", "[]", "[{}]", "7", "\"panel\"", "true", "{", "{\"panel\":", "{\"panel\" \"x\"}", "{}}",
        "\xff\xfe", "{\"text\":\"\xc3\x28\"}", nested(300, "{\"a\":", "}"), nested(129, "[", "]"),
    };
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const auto& [name, spec] : *all_commands()) names.push_back(name);
    return names;
}

void fuzz_all(AppHarness& h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto values = odd_values();
    const auto payloads = odd_payloads();
    for (const auto& name : command_names()) {
        SCOPED_TRACE(name);
        // Not objects: every required key counts as missing.
        for (const auto& p : payloads) {
            auto sent = h.call(name, p);
            ASSERT_TRUE(sent.handled);
            ASSERT_TRUE(sent.answer) << "no answer for " << p.value_or("<bytes>").substr(0, 40);
            EXPECT_EQ(sent.answer->count, 1);
        }
        // Objects of odd values under random keys.
        for (int round = 0; round < 40; ++round) {
            std::string payload = "{";
            const int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) {
                if (i) payload += ",";
                payload += "\"" + std::string(kKeys[rng() % std::size(kKeys)]) + "\":" + values[rng() % values.size()];
            }
            payload += "}";
            auto sent = h.call(name, payload);
            ASSERT_TRUE(sent.handled);
            ASSERT_TRUE(sent.answer) << "no answer for " << payload.substr(0, 80);
            EXPECT_EQ(sent.answer->count, 1);
        }
    }
}

TEST(DispatcherFuzz, EveryCommandAnswersMalformedArgumentsOnceWithoutTheState) {
    AppHarness h;
    fuzz_all(h, 1);
}

TEST(DispatcherFuzz, EveryCommandAnswersMalformedArgumentsOnceWithTheState) {
    AppHarness h;
    h.manage_state();
    fuzz_all(h, 2);
}

// A command that reads a payload argument answers an error for every
// payload that is not an object: the argument is missing.
TEST(DispatcherFuzz, APayloadThatIsNoObjectIsAnErrorForEveryCommandThatReadsArguments) {
    AppHarness h;
    h.manage_state();
    const std::vector<std::string> no_payload_args = {
        "app_exit",          "app_is_ready",         "get_config",         "get_settings_unsaved", "stop_session",
        "cancel_session",    "trigger_chat_mode",    "clear_chat_history", "abort_tool_execution",
        "auth_login",        "auth_login_feishu",    "auth_logout",        "auth_get_status",
        "auth_refresh_if_needed", "auth_feishu_available", "sync_collected_data", "export_collected_data",
        "get_collection_stats", "clear_collected_data", "list_audio_devices", "get_stt_models",
        "open_models_dir",   "get_vad_status",       "get_app_status",     "request_platform_permissions",
        "get_autostart",     "get_tray_shown",       "get_lost_hotkeys",       "get_config_notice",       "terminal_spawn",       "terminal_kill",      "feishu_open_window",
        "feishu_start_watcher", "feishu_stop_watcher", "feishu_lark_cli_status", "feishu_install_lark_cli",
        "feishu_uninstall_lark_cli", "get_default_polish_prompt", "hide_floating", "floating_activate",
        "floating_deactivate", "show_floating_noactivate", "feishu_check_cli", "feishu_list_chats",
        "feishu_auth_status", "get_stt_downloads", "feishu_lark_cli_install_stage", "get_history_ids"};
    int with_args = 0;
    for (const auto& name : command_names()) {
        if (std::find(no_payload_args.begin(), no_payload_args.end(), name) != no_payload_args.end()) continue;
        ++with_args;
        for (const char* p : {"[]", "null", "5", "\"x\""}) {
            auto a = h.answer(name, p);
            EXPECT_FALSE(a.ok) << name << " " << p;
            EXPECT_NE(a.text.find("missing required key"), std::string::npos) << name << ": " << a.text;
        }
    }
    EXPECT_EQ(with_args, 79 - static_cast<int>(no_payload_args.size()));
}

}  // namespace
}  // namespace talvo::lib
