#include "config/commands.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "config/store.hpp"
#include "platform/credentials/credential_entry.hpp"
#include "support/fake_settings_host.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

using FakeHost = test::FakeSettingsHost;

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("talvo-cmd-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        host_ = std::make_unique<FakeHost>(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    CommandAnswer update(const std::string& partial) { return update_config(*host_, *json::parse_value(partial)); }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::unique_ptr<FakeHost> host_;
};

TEST_F(CommandsTest, GetConfigAnswersTheCompactDocument) {
    auto a = get_config(*host_);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.text, write_app_config_compact(default_app_config()));
    EXPECT_FALSE(fs::exists(config_path(dir_)));
    // The first update, even an empty one, writes the default document.
    ASSERT_TRUE(update("{}").ok);
    EXPECT_EQ(read(config_path(dir_)), write_app_config_pretty(default_app_config()));
}

TEST_F(CommandsTest, UpdateEmitsBothEventsAndStartsSyncOnlyWhenItShould) {
    struct Row {
        bool sync_on_before;
        const char* partial;
        bool expect_sync;
    };
    const Row rows[] = {
        {false, R"({"general":{"cloudSyncEnabled":true}})", true},
        {true, R"({"history":{"records":[]},"stats":{"totalCharsRaw":3}})", true},
        {false, R"({"history":{"records":[]},"stats":{"totalCharsRaw":3}})", false},
        {true, R"({"stats":{"totalCharsRaw":3}})", false},
        {true, R"({"general":{"cloudSyncEnabled":false},"history":{"records":[]}})", false},
    };
    for (const auto& row : rows) {
        host_->live.general.cloud_sync_enabled = row.sync_on_before;
        host_->events.clear();
        host_->syncs = 0;
        auto a = update(row.partial);
        ASSERT_TRUE(a.ok) << row.partial << ": " << a.text;
        EXPECT_EQ(a.text, write_app_config_compact(host_->live));
        ASSERT_EQ(host_->events.size(), 2u);
        EXPECT_EQ(host_->events[0], "config:updated null");
        EXPECT_EQ(host_->events[1],
                  R"(app:status {"checks":[{"id":"microphone","label":"麦克风","ok":true},{"id":"accessibility","label":"辅助功能","ok":true}],"ready":true})");
        EXPECT_EQ(host_->syncs, row.expect_sync ? 1 : 0) << row.partial;
    }
}

TEST_F(CommandsTest, RefusedUpdateAnswersTheReaderMessageAndEmitsNothing) {
    const AppConfig before = host_->live;
    for (const auto& [partial, message] : {std::pair{R"({"general":{"auto_start":true}})", "duplicate field `autoStart`"},
                                           std::pair{R"({"history":null})", "invalid type: null, expected struct HistoryConfig"},
                                           std::pair{"5", "invalid type: integer `5`, expected a map"},
                                           std::pair{R"({"dictionary":[]})", "invalid type: sequence, expected a map for `dictionary`"}}) {
        auto a = update(partial);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, message);
    }
    EXPECT_TRUE(host_->events.empty());
    EXPECT_EQ(host_->live, before);
}

// A window's whole list goes in only over the list it read: a record or a
// word stored since makes the write fail, unchanged and unannounced, and the
// window composes it again.
TEST_F(CommandsTest, AnUpdateOverAStaleReadIsRefusedAndChangesNothing) {
    const std::string one = R"({"id":"a","createdAt":"t","rawText":"r","injectedText":"i","durationSeconds":3})";
    const std::string two = R"({"id":"b","createdAt":"t","rawText":"r","injectedText":"i"})";
    ASSERT_TRUE(update(R"({"history":{"records":[)" + one + "," + two +
                       R"(]},"dictionary":{"words":[{"id":"w","text":"词","source":"auto","frequency":2}]}})")
                    .ok);
    struct Row {
        std::string expected;
        bool holds;
    };
    const Row rows[] = {
        // As read, the stored 3.0 read back by a window as 3.
        {R"({"history":{"records":[)" + one + "," + two + "]}}", true},
        {R"({"dictionary":{"words":[{"id":"w","text":"词","source":"auto","frequency":2}]},"stats":{"totalCharsRaw":0}})",
         true},
        // Read before "b" was written, after it was deleted, before a count.
        {R"({"history":{"records":[)" + one + "]}}", false},
        {R"({"history":{"records":[)" + one + "," + two + "," + two + "]}}", false},
        {R"({"dictionary":{"words":[{"id":"w","text":"词","source":"auto","frequency":1}]}})", false},
        {R"({"stats":{"totalCharsRaw":7}})", false},
    };
    for (const auto& row : rows) {
        const AppConfig before = host_->live;
        host_->events.clear();
        const json::Value expected = *json::parse_value(row.expected);
        auto a = update_config(*host_, *json::parse_value(R"({"history":{"records":[]}})"), &expected);
        EXPECT_EQ(a.ok, row.holds) << row.expected << ": " << a.text;
        if (row.holds) {
            EXPECT_TRUE(host_->live.history.records.empty());
            EXPECT_EQ(host_->events.size(), 2u);
            host_->live = before;
        } else {
            EXPECT_EQ(a.text, kChangedSinceRead);
            EXPECT_EQ(host_->live, before);
            EXPECT_TRUE(host_->events.empty());
        }
    }
    const json::Value array = *json::parse_value("[]");
    auto a = update_config(*host_, *json::parse_value("{}"), &array);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "`expected` must be an object");
}

// Only the keyring failing: every change is saved and announced, so the
// windows reload and run their follow-ups; only the change that sets a key
// hears of the keyring, and the key is in the file.
TEST_F(CommandsTest, AKeyringThatRefusesFailsNoUpdateOnlyTellsTheOneThatSetsAKey) {
    using Op = platform::credentials::MemoryFacility::Op;
    host_->live.ai.api_key = "sk-old";
    host_->facility->fail(Op::Open, "no secret service");
    struct Row {
        const char* partial;
        bool ok;
        const char* text_start;
    };
    const Row rows[] = {
        {R"({"hotkey":{"toggle":"Alt+K"}})", true, "{"},
        {R"({"ai":{"apiKey":"sk-new"}})", false,
         "钥匙串不可用（Keyring error: no secret service），密钥暂存在 config.json 中，钥匙串可用后会自动移入"},
        {R"({"general":{"cloudSyncEnabled":true}})", true, "{"},
    };
    for (const auto& row : rows) {
        host_->events.clear();
        auto a = update(row.partial);
        EXPECT_EQ(a.ok, row.ok) << row.partial << ": " << a.text;
        EXPECT_EQ(a.text.rfind(row.text_start, 0), 0u) << a.text;
        ASSERT_EQ(host_->events.size(), 2u) << row.partial;
        EXPECT_EQ(host_->events[0], "config:updated null");
    }
    EXPECT_EQ(host_->syncs, 1);
    auto saved = parse_app_config(read(config_path(dir_)));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->hotkey.toggle, "Alt+K");
    EXPECT_EQ(saved->ai.api_key, "sk-new");
    EXPECT_TRUE(saved->general.cloud_sync_enabled);
}

// A data folder that cannot be written: a change the settings take runs
// until talvo quits, so it is announced like any other and its answer says
// so; a refused one changes nothing and is not announced.
TEST_F(CommandsTest, AChangeThatCannotBeSavedIsAnnouncedAndSaysItIsInEffect) {
    fs::remove_all(dir_);
    std::ofstream(dir_) << "x";
    struct Row {
        const char* partial;
        const char* text;
        bool announced;
    };
    const Row rows[] = {
        {R"({"translation":{"targetLanguage":"ja"}})",
         "IO error: Not a directory (os error 20)；更改已生效，但未能保存，退出 talvo 后将丢失", true},
        {R"({"ai":{"apiKey":"sk-new","useBuiltin":false}})",
         "IO error: Not a directory (os error 20)；更改已生效，但未能保存，退出 talvo 后将丢失", true},
        {R"({"history":null})", "invalid type: null, expected struct HistoryConfig", false},
        {R"({"ai":{"apiKey":"sk new"}})", "", false},
    };
    for (const auto& row : rows) {
        host_->events.clear();
        const AppConfig before = host_->live;
        auto a = update(row.partial);
        EXPECT_FALSE(a.ok) << row.partial;
        if (*row.text) {
            EXPECT_EQ(a.text, row.text);
        }
        if (!row.announced) {
            EXPECT_TRUE(host_->events.empty()) << row.partial;
            EXPECT_EQ(host_->live, before) << row.partial;
            continue;
        }
        ASSERT_EQ(host_->events.size(), 2u) << row.partial;
        EXPECT_EQ(host_->events[0], "config:updated null");
        EXPECT_EQ(host_->events[1].rfind("app:status {", 0), 0u) << host_->events[1];
    }
    EXPECT_EQ(host_->live.translation.target_language, "ja");
    EXPECT_EQ(host_->live.ai.api_key, "sk-new");
    EXPECT_EQ(get_config(*host_).text, write_app_config_compact(host_->live));
}

// A start whose data folder takes no file tells it before the first change;
// a folder that does is left as it was.
TEST_F(CommandsTest, AFolderThatTakesNoFileIsToldFromTheStart) {
    fs::create_directories(dir_);
    note_unwritable_folder(dir_);
    EXPECT_EQ(get_settings_unsaved(*host_).text, "null");
    EXPECT_TRUE(fs::is_empty(dir_)) << "the probe is gone and config.json untouched";

    fs::remove_all(dir_);
    std::ofstream(dir_) << "x";
    note_unwritable_folder(dir_);
    EXPECT_EQ(get_settings_unsaved(*host_).text, R"x("IO error: Not a directory (os error 20)")x");

    fs::remove(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(update(R"({"translation":{"targetLanguage":"ja"}})").ok);
    EXPECT_EQ(get_settings_unsaved(*host_).text, "null");
}

TEST_F(CommandsTest, ExportDictionaryWritesWordsJoinedByLineFeeds) {
    const fs::path out = dir_ / "words.txt";
    host_->dialog_answer = out.string();
    auto a = export_dictionary(*host_, {"a", "b", "c"});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "true");
    EXPECT_EQ(read(out), "a\nb\nc");
    EXPECT_EQ(host_->dialogs.at(0), "talvo-dictionary.txt|文本文件|txt");

    host_->dialog_answer = std::nullopt;
    EXPECT_EQ(export_dictionary(*host_, {"x"}).text, "false");
    host_->dialog_answer = "content://provider/doc";
    EXPECT_EQ(export_dictionary(*host_, {"x"}).text, "invalid path");
    host_->dialog_answer = (dir_ / "missing" / "w.txt").string();
    EXPECT_EQ(export_dictionary(*host_, {"x"}).text, "No such file or directory (os error 2)");
}

// One look of the keyring watcher, as it runs every few seconds; answers
// whether the watcher is done.
bool watcher_look(FakeHost& host) {
    const bool readable = take_keys_once_readable(host);
    return move_kept_keys_into_keyring(host) && readable;
}

// A save replaces config.json by a rename, so it always has a new inode.
ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A key kept in config.json while the keyring would not take it: once the
// keyring holds it (it held the same key all along, or takes it at last)
// the file is written once without it, the note ends and the watcher stops;
// while the keyring reads but refuses, its looks write no file.
TEST_F(CommandsTest, TheKeyringWatcherSavesOnceWhenAKeptKeyMovesAndNeverOnALookThatMovesNothing) {
    using Op = platform::credentials::MemoryFacility::Op;
    struct Row {
        const char* name;
        const char* held_before;  // the entry's text before the key is pasted
        std::string_view refusal;  // why writes fail while the key is pasted
        bool reads_meanwhile;      // the keyring reads while it refuses writes
        const char* answer;
    };
    const Row rows[] = {
        {"the same key pasted while locked", R"({"ai_api_key":"sk-1"})", platform::credentials::kLockedText, false,
         "钥匙串已锁定，密钥暂存在 config.json 中，钥匙串可用后会自动移入"},
        {"a keyring that reads but refuses writes", R"({"oauth_refresh_token":"r"})", "denied", true,
         "钥匙串不可用（Failed to write keychain: denied），密钥暂存在 config.json 中，钥匙串可用后会自动移入"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        host_ = std::make_unique<FakeHost>(dir_);
        host_->facility->put_secret(kCredentialService, kCredentialAccount, row.held_before);
        if (!row.reads_meanwhile) host_->facility->fail(Op::Read, std::string(row.refusal));
        host_->facility->fail(Op::Write, std::string(row.refusal));

        const auto pasted = update(R"({"ai":{"useBuiltin":false,"apiKey":"sk-1"}})");
        EXPECT_FALSE(pasted.ok);
        EXPECT_EQ(pasted.text, row.answer);
        ASSERT_NE(read(config_path(dir_)).find("sk-1"), std::string::npos);
        if (row.reads_meanwhile) {
            const ino_t before = inode_of(config_path(dir_));
            for (int i = 0; i < 3; ++i) EXPECT_FALSE(watcher_look(*host_));
            EXPECT_EQ(inode_of(config_path(dir_)), before) << "a look that moves nothing writes no file";
        }

        host_->facility->clear_failures();
        ino_t last = inode_of(config_path(dir_));
        EXPECT_TRUE(watcher_look(*host_));
        EXPECT_NE(inode_of(config_path(dir_)), last) << "written once without the key";
        EXPECT_EQ(read(config_path(dir_)).find("sk-1"), std::string::npos);
        EXPECT_EQ(*host_->credentials().credential_get(kAiApiKeySecret), "sk-1");
        const auto shown = get_config(*host_).text;
        EXPECT_EQ(shown.find("keysKeptInFile"), std::string::npos) << shown;
        EXPECT_NE(shown.find(R"("apiKey":"sk-1")"), std::string::npos) << "the key runs on";
        last = inode_of(config_path(dir_));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(watcher_look(*host_));
        EXPECT_EQ(inode_of(config_path(dir_)), last) << "nothing left to move, nothing saved";
    }
}

// A key cleared while config.json could not be written runs cleared; the
// next change that saves also takes its copy out of the keyring, so a restart
// does not bring it back. A key set again meanwhile is what the restart runs.
TEST_F(CommandsTest, AKeyClearedWhileUnsavedStaysClearedAfterTheNextSaveAndARestart) {
    struct Row {
        const char* name;
        const char* then;  // a second change while unsaved
        const char* after_restart;
    };
    const Row rows[] = {
        {"cleared", nullptr, ""},
        {"cleared, then set again", R"({"ai":{"apiKey":"sk-new"}})", "sk-new"},
    };
    const fs::path away = dir_.string() + ".away";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        host_ = std::make_unique<FakeHost>(dir_);
        ASSERT_TRUE(update(R"({"ai":{"useBuiltin":false,"apiKey":"sk-leaked"}})").ok);

        // The folder goes away behind a file of its name.
        fs::rename(dir_, away);
        std::ofstream(dir_) << "x";
        const auto cleared = update(R"({"ai":{"apiKey":""}})");
        EXPECT_FALSE(cleared.ok);
        EXPECT_TRUE(cleared.text.ends_with(kInEffectNotSaved)) << cleared.text;
        if (row.then) EXPECT_TRUE(update(row.then).text.ends_with(kInEffectNotSaved));
        fs::remove(dir_);
        fs::rename(away, dir_);

        ASSERT_TRUE(update(R"({"translation":{"targetLanguage":"ja"}})").ok);
        EXPECT_EQ(get_settings_unsaved(*host_).text, "null");
        CredentialStore restarted{host_->facility};
        auto loaded = load_config(dir_, restarted);
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        EXPECT_EQ(loaded->ai.api_key, row.after_restart);
        EXPECT_EQ(loaded->translation.target_language, "ja");
    }
}

TEST_F(CommandsTest, SavingTheLiveSettingsWritesTheNewestDocument) {
    ASSERT_TRUE(update(R"({"translation":{"enabled":true,"targetLanguage":"ja"}})").ok);
    host_->with_settings([](AppConfig& live) { live.hotkey.toggle = "Alt+K"; });
    ASSERT_TRUE(save_live_settings(*host_).ok());
    auto saved = parse_app_config(read(config_path(dir_)));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->hotkey.toggle, "Alt+K");
    EXPECT_EQ(saved->translation.target_language, "ja");
}

TEST_F(CommandsTest, ProviderKeysRoundTripButSignInTokensAreOutOfReach) {
    EXPECT_EQ(get_api_key(*host_, "openai").text, "null");
    EXPECT_EQ(set_api_key(*host_, "openai", "sk-\"1\"").text, "null");
    EXPECT_EQ(get_api_key(*host_, "openai").text, R"("sk-\"1\"")");
    // Refused as the settings refuse the same key; the stored one stays.
    const std::string blank = "Config error: API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴";
    std::vector<std::pair<std::string, std::string>> refused = {
        {"sk-new -2", blank},
        {"sk-new\x1b", "Config error: API Key 含有不可见的控制字符，请重新复制完整的 Key 后粘贴"}};
    // The zero-width characters a copy from a web page carries along, and
    // other characters that show nothing.
    const std::string invisible = "Config error: API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴";
    const char* zero_width[] = {"\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"};
    for (const char* z : zero_width) refused.emplace_back(std::string("sk-new") + z + "-2", invisible);
    for (const char* c : {"\u00ad", "\u202e", "\U000E0041"}) refused.emplace_back(std::string("sk-new") + c + "-2", invisible);
    for (const auto& [key, reason] : refused) {
        const auto a = set_api_key(*host_, "openai", key);
        EXPECT_FALSE(a.ok) << key;
        EXPECT_EQ(a.text, reason);
    }
    EXPECT_EQ(get_api_key(*host_, "openai").text, R"("sk-\"1\"")");
    EXPECT_EQ(set_api_key(*host_, "openai", " sk-2\n").text, "null");
    // At the ends they are trimmed where the key is used, as white space is.
    for (const char* z : {"\u200b", "\u200c", "\u200d", "\u2060", "\ufeff", "\u200e", "\u2066"}) {
        const std::string key = std::string(z) + "sk-3 " + z;
        EXPECT_EQ(set_api_key(*host_, "openai", key).text, "null") << key;
        std::string quoted;
        json::append_quoted(quoted, key);
        EXPECT_EQ(get_api_key(*host_, "openai").text, quoted);
    }
    ASSERT_TRUE(host_->credentials().credential_set("oauth_access_token", "s3cr3t").ok());
    for (auto a : {get_api_key(*host_, "oauth_access_token"), set_api_key(*host_, "oauth_refresh_token", "x"),
                   get_api_key(*host_, "ai_api_key"), set_api_key(*host_, "volc_asr_access_token", "x"),
                   get_api_key(*host_, "")}) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text.rfind("Config error: ", 0), 0u);
        EXPECT_EQ(a.text.find("s3cr3t"), std::string::npos);
    }
}

}  // namespace
}  // namespace talvo
