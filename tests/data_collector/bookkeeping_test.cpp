#include "data_collector/uploader/bookkeeping.hpp"

#include <gtest/gtest.h>

#include "config/json_value.hpp"
#include "fixtures.hpp"

namespace talvo::data_collector {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// ---- Loading --------------------------------------------------------------------

TEST(UploadOffsetsFile, LoadsAValueOrTheWholeDefault) {
    const UploadOffsets zero{};
    struct Row {
        const char* name;
        std::string text;
        UploadOffsets expected;
    } rows[] = {
        // Read.
        {"the three counters", R"({"sessions":3,"judge_samples":0,"corrections":1})", {3, 0, 1}},
        {"a fourth key", R"({"sessions":3,"judge_samples":2,"corrections":1,"extra":[1]})", {3, 2, 1}},
        {"white space around", " \t\r\n{\"sessions\":1,\"judge_samples\":2,\"corrections\":3}\n ", {1, 2, 3}},
        {"the largest counter", R"({"sessions":18446744073709551615,"judge_samples":0,"corrections":0})",
         {18446744073709551615u, 0, 0}},
        // The default.
        {"a key missing", R"({"sessions":3,"judge_samples":4})", zero},
        {"a negative counter", R"({"sessions":-1,"judge_samples":4,"corrections":5})", zero},
        {"a fractional counter", R"({"sessions":2.5,"judge_samples":4,"corrections":5})", zero},
        {"a null counter", R"({"sessions":null,"judge_samples":4,"corrections":5})", zero},
        {"a counter past 2^64-1", R"({"sessions":18446744073709551616,"judge_samples":4,"corrections":5})", zero},
        {"a doubled key", R"({"sessions":3,"judge_samples":4,"corrections":5,"sessions":6})", zero},
        {"text after the value", R"({"sessions":3,"judge_samples":4,"corrections":5} x)", zero},
        {"a second value", R"({"sessions":3,"judge_samples":4,"corrections":5}{})", zero},
        {"a byte-order mark", "\xEF\xBB\xBF{\"sessions\":3,\"judge_samples\":4,\"corrections\":5}", zero},
        {"an empty file", "", zero},
        {"only white space", " \n\t ", zero},
        {"not UTF-8", "{\"sessions\":3,\"judge_samples\":4,\"corrections\":5,\"x\":\"\xFF\"}", zero},
        {"not an object", "[1,2]", zero},
        {"broken syntax", R"({"sessions":3,)", zero},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir tmp;
        write_file(tmp.data() / "upload_offsets.json", row.text);
        EXPECT_EQ(load_upload_offsets(tmp.data()), row.expected);
    }
}

TEST(SyncStateFile, LoadsAValueOrTheWholeDefault) {
    const SyncState empty{};
    SyncState only_user;
    only_user.user_id = "u1";
    SyncState full{"u1", "https://x", {"h1", "h2"}, {{"h1", true}, {"h2", false}}, {"w1"}, {{"w1", 4294967295u}}};
    struct Row {
        const char* name;
        std::string text;
        SyncState expected;
    } rows[] = {
        // Read.
        {"only user_id", R"({"user_id":"u1"})", only_user},
        {"every field and an unknown key",
         R"({"user_id":"u1","server_url":"https://x","history_ids":["h1","h2"],"history_poor_quality":{"h1":true,)"
         R"("h2":false},"dictionary_ids":["w1"],"dictionary_frequencies":{"w1":4294967295},"other":{}})",
         full},
        {"an empty object", "{}", empty},
        // The default.
        {"a number as a flag", R"({"user_id":"u1","history_poor_quality":{"h1":1}})", empty},
        {"a frequency past 32 bits", R"({"user_id":"u1","dictionary_frequencies":{"w1":4294967296}})", empty},
        {"null for a text", R"({"user_id":null})", empty},
        {"null for a list", R"({"user_id":"u1","history_ids":null})", empty},
        {"null for a map", R"({"user_id":"u1","history_poor_quality":null})", empty},
        {"a doubled field", R"({"user_id":"u1","user_id":"u2"})", empty},
        {"a doubled map key", R"({"user_id":"u1","history_poor_quality":{"h1":true,"h1":false}})", empty},
        {"text after the value", R"({"user_id":"u1"}])", empty},
        {"a byte-order mark", "\xEF\xBB\xBF{\"user_id\":\"u1\"}", empty},
        {"only white space", "\r\n", empty},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir tmp;
        write_file(tmp.data() / "sync_state.json", row.text);
        EXPECT_EQ(load_sync_state(tmp.data()), row.expected);
    }
}

TEST(Bookkeeping, NothingThereGivesTheDefaultsAndTheFirstSaveCreatesTheFolder) {
    test::TempDir tmp;
    EXPECT_EQ(load_upload_offsets(tmp.data()), UploadOffsets{});
    EXPECT_EQ(load_sync_state(tmp.data()), SyncState{});
    EXPECT_FALSE(fs::exists(tmp.data()));

    ASSERT_TRUE(save_upload_offsets(tmp.data(), {3, 0, 1}).ok());
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{3, 0, 1}));
    // A folder at the file's place reads as nothing.
    fs::create_directories(tmp.data() / "sync_state.json");
    EXPECT_EQ(load_sync_state(tmp.data()), SyncState{});
}

// ---- Saving ---------------------------------------------------------------------

TEST(Bookkeeping, TheOffsetsFileIsExactlyThePrettyTextWithoutFinalNewline) {
    test::TempDir tmp;
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {3, 0, 1}).ok());
    EXPECT_EQ(read_file(tmp.data() / "upload_offsets.json"),
              "{\n  \"sessions\": 3,\n  \"judge_samples\": 0,\n  \"corrections\": 1\n}");
    EXPECT_EQ(test::mode_of(tmp.data() / "upload_offsets.json"), 0600u);
}

TEST(Bookkeeping, TheStateFileListsFieldsInOrderAndEmptyCollectionsOnTheirKeysLine) {
    test::TempDir tmp;
    SyncState state;
    state.user_id = "u1";
    state.server_url = "https://api.talvo.app";
    ASSERT_TRUE(save_sync_state(tmp.data(), state).ok());
    EXPECT_EQ(read_file(tmp.data() / "sync_state.json"),
              "{\n  \"user_id\": \"u1\",\n  \"server_url\": \"https://api.talvo.app\",\n  \"history_ids\": [],\n"
              "  \"history_poor_quality\": {},\n  \"dictionary_ids\": [],\n  \"dictionary_frequencies\": {}\n}");

    state.history_ids = {"h1"};
    state.history_poor_quality = {{"h1", true}};
    state.dictionary_ids = {"w1", "w2"};
    state.dictionary_frequencies = {{"w1", 3}, {"w2", 0}};
    ASSERT_TRUE(save_sync_state(tmp.data(), state).ok());
    EXPECT_EQ(read_file(tmp.data() / "sync_state.json"),
              "{\n  \"user_id\": \"u1\",\n  \"server_url\": \"https://api.talvo.app\",\n  \"history_ids\": [\n"
              "    \"h1\"\n  ],\n  \"history_poor_quality\": {\n    \"h1\": true\n  },\n  \"dictionary_ids\": [\n"
              "    \"w1\",\n    \"w2\"\n  ],\n  \"dictionary_frequencies\": {\n    \"w1\": 3,\n    \"w2\": 0\n  }\n}");
    EXPECT_EQ(load_sync_state(tmp.data()), state);
}

TEST(Bookkeeping, ASaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    test::TempDir tmp;
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {1, 1, 1}).ok());
    const auto before = test::inode_of(tmp.data() / "upload_offsets.json");
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {2, 2, 2}).ok());
    EXPECT_NE(test::inode_of(tmp.data() / "upload_offsets.json"), before) << "renamed over, not rewritten in place";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.data())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"upload_offsets.json"});
}

TEST(Bookkeeping, AFolderThatCannotBeMadeIsAnIoError) {
    test::TempDir tmp;
    write_file(tmp.root() / "blocked", "a file where the folder should be");
    auto saved = save_upload_offsets(tmp.root() / "blocked" / "data", {1, 2, 3});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(saved.error().display().starts_with("IO error: ")) << saved.error().display();
    auto state = save_sync_state(tmp.root() / "blocked" / "data", SyncState{});
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().kind(), AppError::Kind::Io);
}

TEST(Bookkeeping, TheOffsetsLogForm) {
    EXPECT_EQ(upload_offsets_display({3, 0, 1}), "UploadOffsets { sessions: 3, judge_samples: 0, corrections: 1 }");
}

// ---- Binding the state to an account ---------------------------------------------

TEST(Bookkeeping, TheStoredStateIsKeptOnlyForTheSameUserAndTrimmedAddress) {
    SyncState stored{"u1", "https://api.talvo.app", {"h1"}, {{"h1", true}}, {"w1"}, {{"w1", 2}}};
    struct Row {
        const char* name;
        std::string stored_url;
        std::string user;
        std::string given_url;
        bool kept;
    } rows[] = {
        {"the same pair", "https://api.talvo.app", "u1", "https://api.talvo.app", true},
        {"trailing slashes given", "https://api.talvo.app", "u1", "https://api.talvo.app///", true},
        {"a stored trailing slash", "https://api.talvo.app/", "u1", "https://api.talvo.app/", false},
        {"letter case", "https://api.talvo.app", "u1", "https://API.talvo.app", false},
        {"another user", "https://api.talvo.app", "u2", "https://api.talvo.app", false},
        {"another address", "https://api.talvo.app", "u1", "https://account.talvo.app", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SyncState given = stored;
        given.server_url = row.stored_url;
        const SyncState got = sync_state_for_account(given, row.user, row.given_url);
        if (row.kept) {
            EXPECT_EQ(got, given);
        } else {
            SyncState fresh;
            fresh.user_id = row.user;
            fresh.server_url = std::string(trim_trailing_slashes(row.given_url));
            EXPECT_EQ(got, fresh);
        }
    }
}

// ---- Maps and the snapshot ------------------------------------------------------

TEST(Bookkeeping, TheMapsTakeTheLaterValueOfARepeatedId) {
    std::vector<HistoryRecord> records(3);
    records[0].id = "a";
    records[1].id = "b";
    records[1].poor_quality = true;
    records[2].id = "a";
    records[2].poor_quality = true;
    EXPECT_EQ(history_poor_quality_map(records), (std::map<std::string, bool>{{"a", true}, {"b", true}}));

    std::vector<DictionaryWord> words(2);
    words[0].id = "w";
    words[0].frequency = 7;
    words[1].id = "w";
    words[1].frequency = 2;
    EXPECT_EQ(dictionary_frequency_map(words), (std::map<std::string, std::uint32_t>{{"w", 2}}));
}

// Every object's keys in ascending byte order, at every level.
bool keys_sorted(const json::Value& v) {
    if (v.is_array()) {
        for (const auto& e : v)
            if (!keys_sorted(e)) return false;
        return true;
    }
    if (!v.is_object()) return true;
    std::string last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first && !(last < it.key())) return false;
        last = it.key();
        first = false;
        if (!keys_sorted(it.value())) return false;
    }
    return true;
}

TEST(Bookkeeping, TheSnapshotOfDefaultSettingsDropsTheSecretsAndTheLists) {
    AppConfig config = default_app_config();
    config.ai.api_key = "sk-secret";
    config.volc_asr.app_id = "app";
    config.volc_asr.access_token = "volc-secret";
    config.auth.user = UserSummary{"sub-1", "name", "a@b.c", std::nullopt, std::nullopt};
    config.auth.expires_at = 1700000000;
    config.history.records.resize(1);
    config.dictionary.words.resize(1);
    config.feishu.app_id = "cli_feishu";

    const json::Value snapshot = sanitized_config_snapshot(config);
    ASSERT_TRUE(snapshot.is_object());
    std::vector<std::string> sections;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) sections.push_back(it.key());
    EXPECT_EQ(sections, (std::vector<std::string>{"ai", "audio", "auth", "feishu", "general", "hotkey", "polish",
                                                  "profile", "stats", "stt", "translation", "volcAsr"}));
    EXPECT_FALSE(snapshot["ai"].contains("apiKey"));
    EXPECT_FALSE(snapshot["volcAsr"].contains("appId"));
    EXPECT_FALSE(snapshot["volcAsr"].contains("accessToken"));
    std::vector<std::string> auth;
    for (auto it = snapshot["auth"].begin(); it != snapshot["auth"].end(); ++it) auth.push_back(it.key());
    EXPECT_EQ(auth, (std::vector<std::string>{"provider", "serverUrl", "user"}));
    EXPECT_EQ(snapshot["auth"]["user"]["sub"], "sub-1");
    EXPECT_EQ(snapshot["feishu"]["appId"], "cli_feishu");
    EXPECT_TRUE(keys_sorted(snapshot));

    // The other members stay as the settings convert them.
    json::Value whole = app_config_to_value(config);
    EXPECT_EQ(snapshot["general"], whole["general"]);
    whole["ai"].erase("apiKey");
    EXPECT_EQ(snapshot["ai"], whole["ai"]);
    const std::string text = json::to_compact(snapshot);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvo::data_collector
