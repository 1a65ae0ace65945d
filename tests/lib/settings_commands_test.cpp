// The five settings commands end to end: through the dispatcher, on the
// runtime, against the FakeShell and the in-memory credential store.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "app_harness.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;

// The bytes come back unchanged, as the file is opened in binary mode. A file that can't be opened
// gives an empty string rather than an error, so a check that some text is absent also passes on a
// missing file. Pair such a check with one for text that must be there.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes the place of the cloud sync and notes, for each run, what the switch said and which folder
// was passed. The switch is read through the shared settings and not from a parameter, so a run
// started before the update was applied would record false.
class RecordingSync final : public CloudSync {
public:
    runtime::Task<void> run(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                            std::filesystem::path data_dir) override {
        // The flag is copied out so that the settings guard ends with the inner block. The plain
        // mutex is then taken after the last co_await, and the coroutine never suspends while it
        // holds it.
        bool on = false;
        {
            auto guard = co_await settings->lock();
            on = guard->general.cloud_sync_enabled;
        }
        std::lock_guard lock(m);
        runs.emplace_back(on, data_dir);
    }
    // Guards runs, which a background run fills while the test is polling it.
    std::mutex m;
    std::vector<std::pair<bool, std::filesystem::path>> runs;
};

TEST(SettingsCommands, UpdateMergesSavesEmitsStartsTheSyncAndAnswersTheWholeSettings) {
    auto sync = std::make_shared<RecordingSync>();
    Subsystems parts;
    parts.cloud_sync = sync;
    AppHarness h(parts);
    auto state = h.manage_state();

    // The partial document names two fields in two sections, yet the answer must parse as a full
    // AppConfig. The key is part of that answer, although the file written by the same command
    // must not hold it.
    auto a = h.answer("update_config", R"({"partial":{"general":{"cloudSyncEnabled":true},"ai":{"apiKey":"sk-1"}}})");
    ASSERT_TRUE(a.ok) << a.text;
    auto answered = parse_app_config(a.text);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->general.cloud_sync_enabled);
    EXPECT_EQ(answered->ai.api_key, "sk-1");

    // The live settings changed, the file holds them without the key, and
    // the key went to the credential store.
    EXPECT_TRUE(state->config->blocking_lock()->general.cloud_sync_enabled);
    const auto file = read_file(h.dir.path() / "app" / "config.json");
    EXPECT_NE(file.find("\"cloudSyncEnabled\": true"), std::string::npos) << file;
    EXPECT_EQ(file.find("sk-1"), std::string::npos);
    // Two layers are checked: the lookup itself succeeded, and it found a value. A missing entry
    // becomes the empty string through value_or and so fails the comparison with sk-1.
    auto stored = h.credentials->credential_get("ai_api_key");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value_or(""), "sk-1");

    auto emits = h.shell->emits();
    // The exact count rules out a repeated event. For app:status only the name is compared, since
    // its payload is a whole status document.
    ASSERT_EQ(emits.size(), 2u);
    EXPECT_EQ(emits[0], (platform::shell::FakeShell::Emit{"config:updated", "null"}));
    EXPECT_EQ(emits[1].event, "app:status");

    // The sync was switched on: one background run with the data folder.
    for (int i = 0; i < 500 && [&] { std::lock_guard l(sync->m); return sync->runs.empty(); }(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(sync->m);
    ASSERT_EQ(sync->runs.size(), 1u);
    EXPECT_TRUE(sync->runs[0].first);
    EXPECT_EQ(sync->runs[0].second, h.dir.path() / "app" / "data");

    // get_config answers the same document.
    EXPECT_EQ(h.answer("get_config").text, a.text);
}

TEST(SettingsCommands, AFailedUpdateChangesNothingAndEmitsNothing) {
    AppHarness h;
    auto state = h.manage_state();
    // A string where a boolean belongs makes the command fail. The checks below cover each place a
    // successful update would have touched: the events, the live settings and the file, which must
    // not even have been created.
    auto a = h.answer("update_config", R"({"partial":{"general":{"cloudSyncEnabled":"yes"}}})");
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.text.empty());
    EXPECT_TRUE(h.shell->emits().empty());
    EXPECT_FALSE(state->config->blocking_lock()->general.cloud_sync_enabled);
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "app" / "config.json"));
}

TEST(SettingsCommands, ProviderKeysRoundTripThroughTheCredentialStoreWithoutTheState) {
    AppHarness h;  // no state: these commands need none
    EXPECT_EQ(h.answer("get_api_key", R"({"provider":"openai"})").text, "null");
    // The key holds quotation marks on purpose. The payload's escapes decode to sk-"x", and the
    // later read must escape them again, so a missing step on either side would change the text
    // compared below.
    auto set = h.answer("set_api_key", R"({"provider":"openai","key":"sk-\"x\""})");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.text, "null");
    EXPECT_EQ(h.answer("get_api_key", R"({"provider":"openai"})").text, R"("sk-\"x\"")");
    // The system's own secrets are not reachable by a provider name.
    auto reserved = h.answer("get_api_key", R"({"provider":"oauth_access_token"})");
    EXPECT_FALSE(reserved.ok);
}

TEST(SettingsCommands, ExportWritesTheWordsWhereTheDialogSaysAndAnswersFalseWhenCancelled) {
    AppHarness h;
    const auto target = h.dir.path() / "words.txt";
    // One dialog answer is set up for two exports. The first uses it, and the second finds none,
    // which counts as the user cancelling.
    h.shell->answer_dialog(target);
    auto written = h.answer("export_dictionary", R"({"words":["alpha","贝塔"]})");
    ASSERT_TRUE(written.ok) << written.text;
    EXPECT_EQ(written.text, "true");
    // The words are joined by a newline with none after the last, and the non-ASCII word is
    // compared by its UTF-8 bytes.
    EXPECT_EQ(read_file(target), "alpha\n贝塔");
    auto calls = h.shell->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "dialog save talvo-dictionary.txt [文本文件:txt]"), calls.end());

    auto cancelled = h.answer("export_dictionary", R"({"words":["x"]})");
    // Cancelling is a success that answers false, not an error.
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.text, "false");
}

TEST(SettingsCommands, ConcurrentUpdatesAreAllKept) {
    AppHarness h;
    auto state = h.manage_state();
    std::vector<std::thread> threads;
    // The eight threads write the totals 0 to 7, and whichever comes last wins. No fixed number
    // can be expected, so the test compares the file with the live value. If saving took place
    // outside the settings lock, 3 could be live while the file kept 5.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&h, i] {
            auto a = h.answer("update_config",
                              R"({"partial":{"stats":{"totalSessions":)" + std::to_string(i) + "}}}");
            EXPECT_TRUE(a.ok) << a.text;
        });
    }
    // All updates must be over before the two sides are read, or a late one could fall between the
    // reads.
    for (auto& t : threads) t.join();
    // Every update ran under the settings lock: the file holds the live value.
    auto live = state->config->blocking_lock()->stats;
    auto on_disk = parse_app_config(read_file(h.dir.path() / "app" / "config.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->stats, live);
}

// Two windows walking every kind of setting while nothing can be saved: each
// change runs unsaved, and every read answers, the unsaved reason among them.
// Run under ThreadSanitizer too (see docs/testing.md).
TEST(SettingsCommands, TwoWindowsWalkingTheSettingsWhileNothingSavesAreEachAnswered) {
    AppHarness h;
    auto state = h.manage_state();
    const auto app_dir = h.dir.path() / "app";
    // The folder is removed after the state was built from it, and a regular file takes its name.
    // Creating a path below a regular file fails whatever the user's rights, whereas a read-only
    // folder would not stop root.
    std::filesystem::remove_all(app_dir);
    std::ofstream(app_dir) << "";  // a file where the data folder was: no write gets in

    // The order matters: a get_settings_unsaved always has an update before it in the same
    // thread's walk, so a reason must already exist when it is asked for. The language fields
    // switch between two values, which makes later rounds change them again.
    const std::vector<std::pair<std::string, std::string>> walk = {
        {"update_config", R"({"partial":{"general":{"language":"en-US"}}})"},
        {"get_settings_unsaved", "{}"},
        {"update_config", R"({"partial":{"stt":{"language":"en"}}})"},
        {"get_config", "{}"},
        {"update_config", R"({"partial":{"ai":{"model":"m-1","apiKey":"sk-walk"}}})"},
        {"get_settings_unsaved", "{}"},
        {"update_config", R"({"partial":{"translation":{"targetLanguage":"ja"}}})"},
        {"get_config_notice", "{}"},
        {"update_config", R"({"partial":{"dictionary":{"words":[{"text":"词","frequency":1}]}}})"},
        {"get_settings_unsaved", "{}"},
        {"set_api_key", R"({"provider":"openai","key":"sk-p"})"},
        {"get_api_key", R"({"provider":"openai"})"},
        {"update_config", R"({"partial":{"general":{"language":"zh-CN"},"stt":{"language":"zh-CN"}}})"},
        {"get_settings_unsaved", "{}"},
        {"update_hotkeys", R"({"config":{"toggle":"Ctrl+Alt+D","toggleTranslate":"Ctrl+Alt+T","toggleChat":"Ctrl+Alt+C"}})"},
        {"set_audio_device", R"({"deviceId":"mic-1"})"},
        {"list_audio_devices", "{}"},
        {"get_stt_models", "{}"},
        {"get_vad_status", "{}"},
        {"get_collection_stats", "{}"},
        {"get_app_status", "{}"},
        {"set_autostart", R"({"enabled":true})"},
        {"get_autostart", "{}"},
        {"get_tray_shown", "{}"},
        {"dictionary_sent_counts", R"({"words":[{"text":"词","frequency":1}]})"},
        {"auth_get_status", "{}"},
        {"get_settings_unsaved", "{}"},
    };
    // Two windows times 40 rounds times 27 commands gives 2160 calls, enough for the two walks to
    // overlap in many places.
    constexpr int kRounds = 40;
    std::vector<std::thread> windows;
    for (const char* window : {"main", "settings"}) {
        windows.emplace_back([&, window] {
            for (int round = 0; round < kRounds; ++round) {
                for (const auto& [name, payload] : walk) {
                    const auto a = h.answer(name, payload, window);
                    // A failed ASSERT leaves just this lambda, ending one window's walk while the
                    // other goes on. Being answered is what is required here: a command may
                    // refuse, as long as its text is not the one for an unexpected failure.
                    ASSERT_GT(a.count, 0) << name << " unanswered";
                    EXPECT_EQ(a.text.find("failed unexpectedly"), std::string::npos) << name << ": " << a.text;
                    if (name == "get_settings_unsaved") {
                        ASSERT_TRUE(a.ok) << a.text;
                        // The reason has to be a JSON string. A null would parse as well but would
                        // claim that nothing is unsaved.
                        auto reason = json::parse_value(a.text);
                        ASSERT_TRUE(reason && reason->is_string()) << a.text;
                    }
                }
            }
        });
    }
    for (auto& w : windows) w.join();
    EXPECT_TRUE(h.answer("get_settings_unsaved").text.starts_with("\"")) << "the reason stays while nothing saves";
}

}  // namespace
}  // namespace talvo::lib
