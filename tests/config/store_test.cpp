#include "config/store.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>

#include <gtest/gtest.h>

#include "config/credential_store.hpp"
#include "config/file_io.hpp"
#include "base/logging.hpp"
#include "config/file_io.hpp"
#include "config/json_value.hpp"
#include "config/setting_names.hpp"
#include "platform/credentials/credential_entry.hpp"
#include "platform/credentials/memory_credentials.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using platform::credentials::MemoryFacility;

HistoryRecord history_record(std::string id, std::string raw) {
    HistoryRecord r;
    r.id = std::move(id);
    r.created_at = "t";
    r.raw_text = std::move(raw);
    r.injected_text = "i";
    return r;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("talvo-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& text) { std::ofstream(config_path(dir_), std::ios::binary) << text; }
    std::string file() {
        std::ifstream in(config_path(dir_), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::optional<std::string> stored(const char* name) { return *secrets_.credential_get(name); }

    AppConfig loaded() {
        auto c = load_config(dir_, secrets_);
        EXPECT_TRUE(c.ok()) << c.error().display();
        return c.ok() ? *c : default_app_config();
    }

    PatchOutcome patch(AppConfig& live, const std::string& text) {
        return apply_config_patch(dir_, live, *json::parse_value(text), secrets_);
    }

    fs::path dir_;
    std::shared_ptr<MemoryFacility> facility_ = std::make_shared<MemoryFacility>();
    CredentialStore secrets_{facility_};
};

TEST_F(StoreTest, MissingFileGivesDefaultsWithStoredKeysAndWritesNothing) {
    ASSERT_TRUE(secrets_.credential_set(kAiApiKeySecret, "sk-stored").ok());
    AppConfig c = loaded();
    EXPECT_EQ(c.ai.api_key, "sk-stored");
    EXPECT_EQ(c.general, default_app_config().general);
    EXPECT_FALSE(fs::exists(config_path(dir_)));
}

TEST_F(StoreTest, ADamagedFileIsCopiedAsideOncePerContentOwnerOnly) {
    const auto copies = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) out.push_back(e.path());
        return out;
    };
    write("{\"general\":");
    for (int start = 0; start < 3; ++start) ASSERT_FALSE(load_config(dir_, secrets_).ok());
    ASSERT_EQ(copies().size(), 1u);
    const fs::path first = copies()[0];
    std::ifstream in(first, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"general\":");
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another damage is another copy; the earlier one stays as it was.
    write("{\"ai\":{\"apiKey\":\"sk-x\"} \xff");
    ASSERT_FALSE(load_config(dir_, secrets_).ok());
    ASSERT_FALSE(load_config(dir_, secrets_).ok());
    EXPECT_EQ(copies().size(), 2u);
    EXPECT_TRUE(fs::exists(first));
}

// The user hears of a reset: where the damaged file was kept; a good load
// leaves nothing to tell.
TEST_F(StoreTest, ADamagedFileLeavesANoticeNamingItsCopyAndSavesGoOn) {
    write("{\"general\":");
    ASSERT_FALSE(load_config(dir_, secrets_).ok());
    const auto notice = config_load_notice(dir_);
    ASSERT_TRUE(notice);
    std::string copy;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) copy = e.path().string();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(*notice, "设置文件无法解析，已恢复为默认设置；原文件已另存为 " + copy);
    EXPECT_TRUE(save_config(dir_, default_app_config(), secrets_).ok());
    loaded();
    EXPECT_EQ(config_load_notice(dir_), std::nullopt);
}

// A file that cannot be read at all is the only copy of the user's settings:
// the load says so, and no save replaces it. As root no mode stops a read,
// so the load and the save run as nobody.
TEST_F(StoreTest, AFileThatCannotBeReadIsToldAndNeverSavedOver) {
    const std::string original = "{\"general\":{\"language\":\"en-US\"}}";
    write(original);
    ASSERT_EQ(::chmod(config_path(dir_).c_str(), 0), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::chown(dir_.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
                                 ::setuid(65534) != 0)) {
            ::_exit(9);
        }
        CredentialStore secrets(std::make_shared<MemoryFacility>());
        if (load_config(dir_, secrets).ok()) ::_exit(1);
        const auto notice = config_load_notice(dir_);
        if (!notice || notice->find("无法读取") == std::string::npos ||
            notice->find("不会保存任何设置更改") == std::string::npos) {
            ::_exit(2);
        }
        auto saved = save_config(dir_, default_app_config(), secrets);
        if (saved.ok() || saved.error().detail() != *notice) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it loaded; 2: no notice; 3: the save went ahead; 9: no nobody";
    EXPECT_EQ(file(), original);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(StoreTest, AKeyTheKeyringRefusesStaysInTheFileAndTheRestIsSaved) {
    AppConfig c = default_app_config();
    c.ai.api_key = "sk-x";
    c.history.records.push_back(history_record("h1", "r"));
    facility_->fail(MemoryFacility::Op::Open, "locked");
    facility_->fail(MemoryFacility::Op::Write, "locked");
    ASSERT_TRUE(save_config(dir_, c, secrets_).ok());
    EXPECT_NE(file().find("\"h1\""), std::string::npos);
    EXPECT_NE(file().find("\"apiKey\": \"sk-x\""), std::string::npos);
    EXPECT_EQ(fs::status(config_path(dir_)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// No Secret Service, or a locked one: the key read from the file survives
// every later change and the next start; its trouble is logged once.
TEST_F(StoreTest, WhileTheKeyringRefusesAKeyItOutlivesChangesAndRestarts) {
    AppConfig c = default_app_config();
    c.ai.api_key = "sk-keep";
    write(write_app_config_pretty(c));
    facility_->fail(MemoryFacility::Op::Open, "no secret service");

    log::ScopedCapture capture;
    AppConfig live = loaded();
    auto r = patch(live, R"({"history":{"records":[{"id":"h1","createdAt":"t","rawText":"r","injectedText":"i"}]}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.key_not_stored, "");
    r = patch(live, R"({"stats":{"totalCharsRaw":5}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(file().find("\"apiKey\": \"sk-keep\""), std::string::npos);
    EXPECT_NE(file().find("\"h1\""), std::string::npos);
    EXPECT_EQ(loaded().ai.api_key, "sk-keep");
    int refusals = 0;
    for (const auto& rec : capture.records())
        if (rec.level == log::Level::Warn && rec.message.find("refused a service key") != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 1);

    // A key the patch sets is saved in the file, and the patch says so.
    r = patch(live, R"({"volcAsr":{"accessToken":"tok-new"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.key_not_stored,
              "钥匙串不可用（Keyring error: no secret service），密钥暂存在 config.json 中，钥匙串可用后会自动移入");
    EXPECT_EQ(live.volc_asr.access_token, "tok-new");
    EXPECT_NE(file().find("\"accessToken\": \"tok-new\""), std::string::npos);

    // Once the keyring takes them, the next save moves both out of the file.
    facility_->clear_failures();
    r = patch(live, R"({"stats":{"totalCharsRaw":6}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(stored(kAiApiKeySecret), "sk-keep");
    EXPECT_EQ(stored(kVolcAccessTokenSecret), "tok-new");
    EXPECT_EQ(file().find("sk-keep"), std::string::npos);
    EXPECT_EQ(file().find("tok-new"), std::string::npos);
}

// A keyring locked at the start is a read that failed, not an empty one: no
// key is lost, nothing is written over the stored map, and the keys come
// back into the running settings once it reads.
TEST_F(StoreTest, ALockedKeyringLosesNoKeyAndItsKeysComeBackOnceItReads) {
    using Op = MemoryFacility::Op;
    const std::string full = R"({"ai_api_key":"sk-a","oauth_refresh_token":"r-1","volc_asr_access_token":"tok-v"})";
    write(write_app_config_pretty(default_app_config()));
    const std::string locked(platform::credentials::kLockedText);

    struct Row {
        const char* name;
        std::optional<int> locked_reads;  // nullopt: until unlocked
    };
    for (const Row& row : {Row{"the first read only", 1}, Row{"until unlocked", std::nullopt}}) {
        SCOPED_TRACE(row.name);
        auto fake = std::make_shared<MemoryFacility>();
        fake->put_secret(kCredentialService, kCredentialAccount, full);
        fake->fail(Op::Read, locked, row.locked_reads);
        CredentialStore store{fake};
        auto live = load_config(dir_, store);
        ASSERT_TRUE(live.ok());
        if (!row.locked_reads) {
            EXPECT_EQ(live->ai.api_key, "");
            EXPECT_EQ(store.read_problem(), "钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回");
            // Changes while locked write nothing over the map they never read.
            EXPECT_FALSE(store.credential_set("oauth_access_token", "a-2").ok());
            AppConfig next = *live;
            next.polish.custom_prompt = "p";
            ASSERT_TRUE(save_config(dir_, next, store).ok());
            EXPECT_FALSE(store.readable_again());
            fake->clear_failures();
            EXPECT_TRUE(store.readable_again());
            EXPECT_FALSE(store.readable_again()) << "once";
            EXPECT_TRUE(fill_empty_keys(*live, store));
        }
        EXPECT_EQ(live->ai.api_key, "sk-a");
        EXPECT_EQ(live->volc_asr.access_token, "tok-v");
        EXPECT_EQ(store.read_problem(), std::nullopt);
        EXPECT_EQ(fake->count(Op::Write), 0u);
        EXPECT_EQ(fake->secret(kCredentialService, kCredentialAccount), full);
        ASSERT_TRUE(store.credential_set("oauth_access_token", "a-2").ok());
        EXPECT_EQ(*store.credential_get("oauth_refresh_token"), "r-1") << "the next change keeps every secret";
        EXPECT_EQ(*store.credential_get("ai_api_key"), "sk-a");
    }
}

// A key emptied while the keyring could not be read stays empty once it can.
TEST_F(StoreTest, AKeyEmptiedWhileTheKeyringIsLockedIsNotPutBack) {
    using Op = MemoryFacility::Op;
    facility_->put_secret(kCredentialService, kCredentialAccount, R"({"ai_api_key":"sk-a","oauth_refresh_token":"r"})");
    AppConfig live = loaded();
    ASSERT_EQ(live.ai.api_key, "sk-a");
    CredentialStore store{facility_};
    facility_->fail(Op::Read, std::string(platform::credentials::kLockedText));
    auto r = apply_config_patch(dir_, live, *json::parse_value(R"({"ai":{"apiKey":""}})"), store);
    ASSERT_TRUE(r.ok()) << r.error();
    facility_->clear_failures();
    ASSERT_TRUE(store.readable_again());
    EXPECT_FALSE(fill_empty_keys(live, store));
    EXPECT_EQ(live.ai.api_key, "");
    EXPECT_EQ(facility_->secret(kCredentialService, kCredentialAccount), R"({"oauth_refresh_token":"r"})");
}

TEST_F(StoreTest, BrokenFilesFailWithTheirErrors) {
    write("");
    EXPECT_EQ(load_config(dir_, secrets_).error().display(),
              "Serialization error: EOF while parsing a value at line 1 column 0");
    write("{\"general\":\xff}");
    EXPECT_EQ(load_config(dir_, secrets_).error().kind(), AppError::Kind::Io);
    write("\xef\xbb\xbf{}");
    EXPECT_EQ(load_config(dir_, secrets_).error().display(), "Serialization error: expected value at line 1 column 1");
}

TEST_F(StoreTest, KeysInAnOldFileMoveToTheCredentialStore) {
    AppConfig c = default_app_config();
    c.ai.api_key = "sk-secret";
    c.volc_asr.access_token = "tok-secret";
    write(write_app_config_pretty(c));

    AppConfig back = loaded();
    EXPECT_EQ(back.ai.api_key, "sk-secret");
    EXPECT_EQ(back.volc_asr.access_token, "tok-secret");
    EXPECT_EQ(stored(kAiApiKeySecret), "sk-secret");
    EXPECT_EQ(stored(kVolcAccessTokenSecret), "tok-secret");
    EXPECT_EQ(file().find("secret"), std::string::npos);
    EXPECT_NE(file().find("\"apiKey\": \"\""), std::string::npos);
    EXPECT_NE(file().find("\"accessToken\": \"\""), std::string::npos);
}

TEST_F(StoreTest, KeyThatCannotBeStoredStaysInTheFile) {
    AppConfig c = default_app_config();
    c.ai.api_key = "sk-secret";
    const std::string text = write_app_config_pretty(c);
    write(text);
    facility_->fail(MemoryFacility::Op::Write, "locked");
    facility_->fail(MemoryFacility::Op::Open, "locked");
    AppConfig back = loaded();
    EXPECT_EQ(back.ai.api_key, "sk-secret");
    EXPECT_EQ(file(), text);
}

TEST_F(StoreTest, PatchesMergeIntoTheWholeDocument) {
    AppConfig live = loaded();
    live.auth.user = UserSummary{"s", "u", "e", std::nullopt, std::nullopt};

    auto r = patch(live, R"({"stt":{"provider":"sensevoice"},"unknownSection":{"x":1},"auth":{"user":null}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(live.stt.provider, "sensevoice");
    EXPECT_EQ(live.stt.model_id, "sensevoice-small");
    EXPECT_FALSE(live.auth.user.has_value());
    EXPECT_EQ(r.config(), live);
    EXPECT_EQ(*parse_app_config(file()), live);

    r = patch(live, R"({"history":{"records":[{"id":"1","createdAt":"t","rawText":"r","injectedText":"i"}]},"stats":{"totalCharsRaw":5}})");
    ASSERT_TRUE(r.ok()) << r.error();
    live.stats.total_sessions = 7;
    r = patch(live, R"({"history":{"records":[{"id":"2","createdAt":"t","rawText":"r","injectedText":"i"}]},"stats":{"totalCharsRaw":9}})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(live.history.records.size(), 1u);
    EXPECT_EQ(live.history.records[0].id, "2");
    EXPECT_EQ(live.stats.total_sessions, 7u);
    EXPECT_EQ(live.stats.total_chars_raw, 9u);

}

// Without a keyring the key kept in the file is the user's to remove: its
// emptied field leaves the settings and the file, with one WARN for the
// copy that could not be deleted.
TEST_F(StoreTest, AKeyKeptInTheFileIsGoneOnceItsFieldIsEmptied) {
    AppConfig c = default_app_config();
    c.ai.api_key = "sk-leaked";
    c.volc_asr.access_token = "tok-kept";
    write(write_app_config_pretty(c));
    facility_->fail(MemoryFacility::Op::Open, "no secret service");
    AppConfig live = loaded();

    log::ScopedCapture capture;
    auto r = patch(live, R"({"ai":{"apiKey":""}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.key_not_stored, "");
    EXPECT_EQ(live.ai.api_key, "");
    EXPECT_EQ(file().find("sk-leaked"), std::string::npos);
    EXPECT_NE(file().find("\"accessToken\": \"tok-kept\""), std::string::npos);
    std::vector<std::string> warnings;
    for (const auto& rec : capture.records())
        if (rec.level == log::Level::Warn) warnings.push_back(rec.message);
    EXPECT_EQ(warnings, std::vector<std::string>{"Failed to delete a service key from the credential store"});
    EXPECT_EQ(loaded().ai.api_key, "");
}

TEST_F(StoreTest, RefusedPatchesLeaveSettingsAndFileAlone) {
    AppConfig live = loaded();
    ASSERT_TRUE(save_config(dir_, live, secrets_).ok());
    const std::string before = file();
    const std::pair<const char*, const char*> rows[] = {
        {R"({"volcAsr":null})", "invalid type: null, expected struct VolcAsrConfig"},
        {R"({"ai":{"base_url":"x"}})", "duplicate field `baseUrl`"},
        {R"({"polish":{"enable_formatting":false}})", "duplicate field `enableFormatting`"},
        {R"({"hotkey":{"toggle":null}})", "invalid type: null, expected a string"},
        // Not objects: the array form would set every field it leaves out
        // back to its default.
        {R"({"general":[]})", "invalid type: sequence, expected a map for `general`"},
        {R"({"dictionary":[]})", "invalid type: sequence, expected a map for `dictionary`"},
        {R"({"profile":[],"stats":{}})", "invalid type: sequence, expected a map for `profile`"},
        {R"({"stats":[0,0,0,0,0,0,0]})", "invalid type: sequence, expected a map for `stats`"},
        {"null", "invalid type: null, expected a map"},
        {"3", "invalid type: integer `3`, expected a map"},
        {R"("x")", "invalid type: string \"x\", expected a map"},
        {"[1,2]", "invalid type: sequence, expected a map"},
        // Names the settings hand on elsewhere.
        {R"({"audio":{"deviceId":"mic\u0000"}})", "invalid device id: it holds a control character"},
        {R"({"stt":{"modelId":"../../etc"}})", "invalid model id: it holds a path separator"},
        {R"({"stt":{"modelId":"a\\b"}})", "invalid model id: it holds a path separator"},
        {R"({"stt":{"language":"zh\nCN"}})", "invalid language: it holds a control character"},
        {R"({"general":{"language":"\u0085"}})", "invalid language: it holds a control character"},
        {R"({"translation":{"targetLanguage":"\u001b[31m"}})", "invalid language: it holds a control character"},
    };
    for (const auto& [p, err] : rows) {
        AppConfig copy = live;
        auto r = patch(copy, p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), err);
        EXPECT_FALSE(r.in_effect) << p;
        EXPECT_EQ(copy, live);
    }
    const std::string long_name(kSettingNameMaxBytes + 1, 'm');
    for (const auto& [p, err] :
         {std::pair{R"({"audio":{"deviceId":")" + long_name + R"("}})", "invalid device id: longer than 1024 bytes"},
          std::pair{R"({"stt":{"modelId":")" + long_name + R"("}})", "invalid model id: longer than 1024 bytes"}}) {
        AppConfig copy = live;
        auto r = patch(copy, p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), err);
        EXPECT_EQ(copy, live);
    }
    EXPECT_EQ(file(), before);

    // At the limit, and a name held already is not refused again.
    const std::string longest(kSettingNameMaxBytes, 'm');
    ASSERT_TRUE(patch(live, R"({"stt":{"modelId":")" + longest + R"(","language":"ja-JP"}})").ok());
    EXPECT_EQ(live.stt.model_id, longest);
    live.audio.device_id = "old\tname";
    auto r = patch(live, R"({"general":{"language":"en-US"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.config().audio.device_id, "old\tname");
}

// Without a scheme the address is used as plain http, and the key would go
// out in the clear; the completions path is added by talvo itself; a doubled
// scheme or a zero-width character gives a URL no request can use.
TEST_F(StoreTest, AServiceAddressThatCannotWorkIsRefusedSayingTheRuleAndTheStoredOneStays) {
    AppConfig live = loaded();
    ASSERT_TRUE(patch(live, R"({"ai":{"baseUrl":"https://old.example/v1"}})").ok());
    const AppConfig kept = live;
    const std::string before = file();
    const std::string no_scheme = "API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 https://api.openai.com/v1";
    const std::pair<const char*, std::string> rows[] = {
        {"api.example.com/v1", no_scheme},
        {"127.0.0.1:8080/v1", no_scheme},
        {" localhost:11434/v1 ", no_scheme},
        {"ftp://api.example.com/v1", no_scheme},
        {"https:/api.example.com/v1", no_scheme},
        {"https://", "API 地址缺少主机名，请输入完整的地址，如 https://api.openai.com/v1"},
        {"https://api.example .com/v1", "API 地址中间含有空格或换行，请重新复制完整的地址后粘贴"},
        {"https://api.example.com/v1\\u0007", "API 地址含有不可见的控制字符，请重新复制完整的地址后粘贴"},
        {"https://api.exa\\u200Bmple.com/v1", "API 地址中含有不可见字符，请重新复制完整的地址后粘贴"},
        {"\\u2060https://api.example.com/v1", "API 地址中含有不可见字符，请重新复制完整的地址后粘贴"},
        {"http://http://api.example.com/v1", "API 地址重复了 http:// 或 https://，请只保留一个，如 https://api.openai.com/v1"},
        {"https://HTTPS://api.example.com/v1", "API 地址重复了 http:// 或 https://，请只保留一个，如 https://api.openai.com/v1"},
        {"https://http:/api.example.com/v1", "API 地址重复了 http:// 或 https://，请只保留一个，如 https://api.openai.com/v1"},
        {"https://api.example.com/v1/chat/completions",
         "API 地址不要以 /chat/completions 结尾（talvo 会自动加上），请填写 https://api.example.com/v1"},
        {" https://api.example.com/v1/Chat/Completions/ ",
         "API 地址不要以 /chat/completions 结尾（talvo 会自动加上），请填写 https://api.example.com/v1"},
    };
    for (const auto& [address, reason] : rows) {
        AppConfig copy = live;
        auto r = patch(copy, std::string(R"({"ai":{"baseUrl":")") + address + R"("}})");
        ASSERT_FALSE(r.ok()) << address;
        EXPECT_EQ(r.error(), reason) << address;
        EXPECT_EQ(copy, kept) << address;
    }
    EXPECT_EQ(file(), before);

    // Either scheme, in any case, with blanks around (cut off where it is used); empty is no address.
    for (const char* fine : {"http://127.0.0.1:11434/v1", "HTTPS://api.example.com/v1", " https://api.example.com/v1 ", ""}) {
        auto r = patch(live, std::string(R"({"ai":{"baseUrl":")") + fine + R"("}})");
        EXPECT_TRUE(r.ok()) << fine << ": " << (r.ok() ? "" : r.error());
    }
    // One held already (an older file) is not refused again for another change.
    live.ai.base_url = "old.example/v1";
    auto r = patch(live, R"({"ai":{"model":"m2"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.config().ai.base_url, "old.example/v1");
}

// These go into a request's headers: a line break would add a header of its
// own, a NUL cut the value short. White space inside is refused as well: a
// line break pasted into a single-line field arrives as a blank, and the key
// would be kept changed where nobody sees it.
TEST_F(StoreTest, AKeyOrIdWithWhiteSpaceOrAControlCharacterInsideIsRefusedAndTheStoredOneStays) {
    AppConfig live = loaded();
    ASSERT_TRUE(patch(live, R"({"ai":{"apiKey":"sk-old"},"volcAsr":{"appId":"app-old","accessToken":"tok-old"}})").ok());
    const AppConfig kept = live;
    const std::string before = file();
    const std::string key_blank = "API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴";
    const std::string key_control = "API Key 含有不可见的控制字符，请重新复制完整的 Key 后粘贴";
    const std::pair<const char*, std::string> rows[] = {
        {R"({"ai":{"apiKey":"sk-new -2"}})", key_blank},
        {R"({"ai":{"apiKey":" sk-new\n-2 "}})", key_blank},
        {R"({"ai":{"apiKey":"sk-new\u3000-2"}})", key_blank},
        {R"({"ai":{"apiKey":"sk-a\r\nX-Injected: yes"}})", key_blank},
        {R"({"ai":{"apiKey":"sk-a\tb"}})", key_blank},
        {R"({"ai":{"apiKey":"sk-a\u0000b"}})", key_control},
        {R"({"ai":{"apiKey":"sk-a\u0085b"}})", key_blank},
        {R"({"ai":{"apiKey":"sk-ab\u0007"}})", key_control},
        {R"({"volcAsr":{"accessToken":"tok\nX-Injected: yes"}})", "Access Token 中间含有空格或换行，请重新复制完整的 Token 后粘贴"},
        {R"({"volcAsr":{"accessToken":"tok\u0000"}})", "Access Token 含有不可见的控制字符，请重新复制完整的 Token 后粘贴"},
        {R"({"volcAsr":{"appId":"app id"}})", "App ID 中间含有空格或换行，请重新复制完整的 ID 后粘贴"},
        {R"({"volcAsr":{"appId":"app\u001bid"}})", "App ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴"},
        {R"({"volcAsr":{"resourceId":"volc.seedasr sauc"}})", "Resource ID 中间含有空格或换行，请重新复制完整的 ID 后粘贴"},
        {R"({"volcAsr":{"resourceId":"volc.\u0085x"}})", "Resource ID 中间含有空格或换行，请重新复制完整的 ID 后粘贴"},
        {R"({"volcAsr":{"resourceId":"volc\u0001"}})", "Resource ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴"},
    };
    std::vector<std::pair<std::string, std::string>> all(std::begin(rows), std::end(rows));
    // Zero-width characters copied along from a web page are not White_Space
    // but hide all the same; inside, they are refused as what the user cannot see.
    const char* zero_width[] = {"\\u200b", "\\u200c", "\\u200d", "\\u2060", "\\ufeff"};
    for (const char* zw : zero_width) {
        const std::string z = zw;
        all.emplace_back(R"({"ai":{"apiKey":"sk-new)" + z + R"(-2"}})", "API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴");
        all.emplace_back(R"({"ai":{"apiKey":")" + z + " sk-" + z + R"(new "}})",
                         "API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴");
        all.emplace_back(R"({"volcAsr":{"appId":"app)" + z + R"(id"}})",
                         "App ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴");
        all.emplace_back(R"({"volcAsr":{"accessToken":"tok)" + z + R"(en"}})",
                         "Access Token 中间含有不可见字符，请重新复制完整的 Token 后粘贴");
        all.emplace_back(R"({"volcAsr":{"resourceId":"volc.)" + z + R"(x"}})",
                         "Resource ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴");
        // White space beside it keeps its own reason.
        all.emplace_back(R"({"volcAsr":{"resourceId":"volc. )" + z + R"(x"}})",
                         "Resource ID 中间含有空格或换行，请重新复制完整的 ID 后粘贴");
    }
    for (const auto& [p, err] : all) {
        AppConfig copy = live;
        auto r = patch(copy, p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), err) << p;
        EXPECT_EQ(copy, kept) << p;
    }
    EXPECT_EQ(file(), before);
    EXPECT_EQ(stored(kAiApiKeySecret), "sk-old");
    EXPECT_EQ(stored(kVolcAccessTokenSecret), "tok-old");

    // White space at the ends is trimmed where the key is used, as before.
    auto r = patch(live, "{\"ai\":{\"apiKey\":\" sk-a\\n\"},\"volcAsr\":{\"appId\":\"\\tapp \",\"accessToken\":\"t\\r\\n\"}}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(stored(kAiApiKeySecret), " sk-a\n");
    EXPECT_EQ(live.volc_asr.app_id, "\tapp ");
    // So are zero-width characters there, and white space or a line break
    // at the Resource ID's ends.
    for (const char* zw : {"\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"}) {
        const std::string z = zw;
        const std::string key = z + " sk-b" + z, id = "app" + z + z, token = z + "tok", resource = "volc.x" + z + " ";
        r = patch(live, R"({"ai":{"apiKey":")" + key + R"("},"volcAsr":{"appId":")" + id + R"(","accessToken":")" +
                            token + R"(","resourceId":")" + resource + R"("}})");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(stored(kAiApiKeySecret), key);
        EXPECT_EQ(stored(kVolcAccessTokenSecret), token);
        EXPECT_EQ(live.volc_asr.app_id, id);
        EXPECT_EQ(live.volc_asr.resource_id, resource);
    }
    r = patch(live, R"({"volcAsr":{"resourceId":"\u3000volc\r\n"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(live.volc_asr.resource_id, "\u3000volc\r\n");

    // One held already (a file from before) is not refused again.
    live.volc_asr.app_id = "old\x01id";
    r = patch(live, R"({"volcAsr":{"resourceId":"volc.other"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.config().volc_asr.app_id, "old\x01id");
}

// Format characters (soft hyphen, direction marks and controls, tag
// characters) show nothing either: inside a key or an id they would go into
// the header as their bytes and the service's refusal read as a wrong key.
TEST_F(StoreTest, AKeyOrIdWithAnInvisibleCharacterInsideIsRefusedAsSuchAndAtItsEndsIsKept) {
    AppConfig live = loaded();
    ASSERT_TRUE(patch(live, R"({"ai":{"apiKey":"sk-old"},"volcAsr":{"appId":"app-old","accessToken":"tok-old"}})").ok());
    const AppConfig kept = live;
    const std::string before = file();
    struct Field {
        const char* section;
        const char* key;
        const char* reason;
    };
    const Field fields[] = {
        {"ai", "apiKey", "API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴"},
        {"volcAsr", "appId", "App ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴"},
        {"volcAsr", "accessToken", "Access Token 中间含有不可见字符，请重新复制完整的 Token 后粘贴"},
        {"volcAsr", "resourceId", "Resource ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴"},
    };
    // Soft hyphen, left-to-right mark, right-to-left override, left-to-right
    // isolate, TAG LATIN CAPITAL LETTER A.
    const char* invisible[] = {"\u00ad", "\u200e", "\u202e", "\u2066", "\U000E0041"};
    const auto partial = [](const Field& f, const std::string& value) {
        return std::string(R"({")") + f.section + R"(":{")" + f.key + R"(":")" + value + R"("}})";
    };
    for (const Field& f : fields) {
        for (const char* c : invisible) {
            const std::string p = partial(f, std::string("val") + c + "ue");
            AppConfig copy = live;
            auto r = patch(copy, p);
            ASSERT_FALSE(r.ok()) << p;
            EXPECT_EQ(r.error(), f.reason) << p;
            EXPECT_EQ(copy, kept) << p;
        }
    }
    EXPECT_EQ(file(), before);
    EXPECT_EQ(stored(kAiApiKeySecret), "sk-old");
    EXPECT_EQ(stored(kVolcAccessTokenSecret), "tok-old");

    // At the ends they are cut off where the value is used, so they are kept.
    for (const char* c : invisible) {
        const std::string z = c;
        const std::string key = z + " sk-b" + z, id = "app" + z, token = z + "tok", resource = " volc.x" + z;
        auto r = patch(live, R"({"ai":{"apiKey":")" + key + R"("},"volcAsr":{"appId":")" + id +
                                 R"(","accessToken":")" + token + R"(","resourceId":")" + resource + R"("}})");
        ASSERT_TRUE(r.ok()) << key << ": " << r.error();
        EXPECT_EQ(stored(kAiApiKeySecret), key);
        EXPECT_EQ(stored(kVolcAccessTokenSecret), token);
        EXPECT_EQ(live.volc_asr.app_id, id);
        EXPECT_EQ(live.volc_asr.resource_id, resource);
    }
}

// Only printable ASCII goes into a request header: any other character is
// refused by its place, at the ends too (none of these is cut off there).
TEST_F(StoreTest, AKeyOrIdWithACharacterThatIsNotPrintableAsciiIsRefusedByItsPlace) {
    AppConfig live = loaded();
    ASSERT_TRUE(patch(live, R"({"ai":{"apiKey":"sk-old"},"volcAsr":{"appId":"app-old"}})").ok());
    const AppConfig kept = live;
    struct Row {
        const char* value;
        const char* reason;
    };
    const Row rows[] = {
        {"sk\u034fx", "API Key 的第 3 个字符（U+034F）不是英文字母、数字或符号，请重新复制完整的 Key 后粘贴"},
        {"sk-a\ufe0f", "API Key 的第 5 个字符（U+FE0F）不是英文字母、数字或符号，请重新复制完整的 Key 后粘贴"},
        {"\u3164sk", "API Key 的第 1 个字符（U+3164）不是英文字母、数字或符号，请重新复制完整的 Key 后粘贴"},
        {" sk\u115f", "API Key 的第 4 个字符（U+115F）不是英文字母、数字或符号，请重新复制完整的 Key 后粘贴"},
        {"s\u2800k", "API Key 的第 2 个字符（U+2800）不是英文字母、数字或符号，请重新复制完整的 Key 后粘贴"},
        {"密钥", "API Key 的第 1 个字符（U+5BC6）不是英文字母、数字或符号，请重新复制完整的 Key 后粘贴"},
    };
    for (const Row& row : rows) {
        AppConfig copy = live;
        auto r = patch(copy, std::string(R"({"ai":{"apiKey":")") + row.value + R"("}})");
        ASSERT_FALSE(r.ok()) << row.value;
        EXPECT_EQ(r.error(), row.reason) << row.value;
        EXPECT_EQ(copy, kept);
    }
    AppConfig copy = live;
    auto r = patch(copy, R"({"volcAsr":{"appId":"app\u3164"}})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "App ID 的第 4 个字符（U+3164）不是英文字母、数字或符号，请重新复制完整的 ID 后粘贴");
    EXPECT_EQ(stored(kAiApiKeySecret), "sk-old");
}

TEST_F(StoreTest, ServiceKeysFollowPatches) {
    AppConfig live = loaded();
    auto r = patch(live, R"({"ai":{"apiKey":"sk-new"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.config().ai.api_key, "sk-new");
    EXPECT_EQ(stored(kAiApiKeySecret), "sk-new");
    EXPECT_EQ(file().find("sk-new"), std::string::npos);

    r = patch(live, R"({"ai":{"apiKey":""}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(stored(kAiApiKeySecret), std::nullopt);

    // A store that cannot delete does not keep the key in the settings.
    ASSERT_TRUE(patch(live, R"({"volcAsr":{"accessToken":"t"}})").ok());
    facility_->fail(MemoryFacility::Op::Write, "denied");
    facility_->fail(MemoryFacility::Op::Remove, "denied");
    r = patch(live, R"({"volcAsr":{"accessToken":""}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(live.volc_asr.access_token, "");
    EXPECT_EQ(parse_app_config(file())->volc_asr.access_token, "");
}

TEST_F(StoreTest, FailedSaveKeepsTheNewSettingsInMemory) {
    AppConfig live = loaded();
    std::ofstream(dir_ / "blocker") << "x";
    const fs::path unwritable = dir_ / "blocker" / "app";
    auto r = apply_config_patch(unwritable, live, *json::parse_value(R"({"translation":{"enabled":true,"targetLanguage":"ja"}})"),
                                secrets_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "IO error: Not a directory (os error 20)");
    EXPECT_TRUE(r.in_effect);
    EXPECT_EQ(live.translation.target_language, "ja");
}

// The windows tell what runs unsaved until a save writes it, whichever road
// (a window's change, a dictation's record) saved.
TEST_F(StoreTest, WhatRunsUnsavedIsToldUntilASaveGoesThrough) {
    const fs::path app = dir_ / "own-app";
    AppConfig live = default_app_config();
    ASSERT_TRUE(save_config(app, live, secrets_).ok());
    EXPECT_EQ(unsaved_settings_reason(app), std::nullopt);

    fs::rename(app, dir_ / "own-app.away");
    std::ofstream(app) << "x";
    auto r = apply_config_patch(app, live, *json::parse_value(R"({"translation":{"targetLanguage":"ja"}})"), secrets_);
    ASSERT_TRUE(r.in_effect);
    EXPECT_EQ(unsaved_settings_reason(app), "IO error: Not a directory (os error 20)");
    EXPECT_EQ(unsaved_settings_reason(dir_ / "another-app"), std::nullopt);
    // A change refused before any save leaves the reason standing.
    ASSERT_FALSE(apply_config_patch(app, live, *json::parse_value(R"({"ai":{"apiKey":"a b"}})"), secrets_).in_effect);
    EXPECT_EQ(unsaved_settings_reason(app), "IO error: Not a directory (os error 20)");

    fs::remove(app);
    fs::rename(dir_ / "own-app.away", app);
    ASSERT_TRUE(save_config(app, live, secrets_).ok());
    EXPECT_EQ(unsaved_settings_reason(app), std::nullopt);
    EXPECT_EQ(parse_app_config(*read_utf8_file(config_path(app)))->translation.target_language, "ja");
}

// A key answered "not saved" is not saved anywhere: the keyring gets back
// what it held (or loses the key it never had, or keeps the key emptied),
// so a restart runs the old.
TEST_F(StoreTest, AKeyWhoseFileCannotBeWrittenIsTakenBackOutOfTheKeyring) {
    struct Row {
        const char* name;
        std::optional<std::string> before;
        std::string set;
    };
    for (const Row& row : {Row{"replacing a key", std::string("sk-old"), "sk-new"}, Row{"a first key", std::nullopt, "sk-new"},
                           Row{"emptying a key", std::string("sk-old"), ""}}) {
        SCOPED_TRACE(row.name);
        auto fake = std::make_shared<MemoryFacility>();
        CredentialStore store{fake};
        if (row.before) ASSERT_TRUE(store.credential_set(kAiApiKeySecret, *row.before).ok());
        ASSERT_TRUE(store.credential_set("oauth_refresh_token", "r").ok());
        AppConfig live = default_app_config();
        live.ai.api_key = row.before.value_or("");
        std::ofstream(dir_ / "blocker") << "x";
        auto r = apply_config_patch(dir_ / "blocker" / "app", live,
                                    *json::parse_value(R"({"ai":{"apiKey":")" + row.set + R"("}})"), store);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "IO error: Not a directory (os error 20)");
        EXPECT_TRUE(r.in_effect);
        EXPECT_EQ(live.ai.api_key, row.set) << "in effect until talvo quits";
        CredentialStore after_restart{fake};
        EXPECT_EQ(*after_restart.credential_get(kAiApiKeySecret), row.before);
        EXPECT_EQ(*after_restart.credential_get("oauth_refresh_token"), "r");
    }
}

// The keyring's read failed (locked, no prompt for a read) and the change
// then unlocked it: what it held before is not known, so the new key is
// left there and said so, never deleted as if there had been none.
TEST_F(StoreTest, AKeyWhoseFileCannotBeWrittenStaysInTheKeyringWhenItsOldValueCouldNotBeRead) {
    using Op = MemoryFacility::Op;
    auto fake = std::make_shared<MemoryFacility>();
    fake->put_secret(kCredentialService, kCredentialAccount, R"({"ai_api_key":"sk-old","oauth_refresh_token":"r"})");
    CredentialStore store{fake};
    fake->fail(Op::Read, std::string(platform::credentials::kLockedText), 1);
    AppConfig live = default_app_config();
    std::ofstream(dir_ / "blocker") << "x";
    auto r = apply_config_patch(dir_ / "blocker" / "app", live, *json::parse_value(R"({"ai":{"apiKey":"sk-new"}})"),
                                store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Config error: IO error: Not a directory (os error 20)；新的密钥仍留在钥匙串中：API Key");
    CredentialStore after_restart{fake};
    EXPECT_EQ(*after_restart.credential_get(kAiApiKeySecret), "sk-new");
    EXPECT_EQ(*after_restart.credential_get("oauth_refresh_token"), "r");
}

TEST_F(StoreTest, ASaveKilledMidWayNeverLeavesABrokenFile) {
    AppConfig big = default_app_config();
    for (int i = 0; i < 3000; ++i)
        big.history.records.push_back(history_record(std::to_string(i), std::string(200, 'r')));
    ASSERT_TRUE(save_config(dir_, big, secrets_).ok());
    std::mt19937 rng(7);
    for (int round = 0; round < 15; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves in a loop until killed; alternating sizes so a torn write would show.
            for (int n = 0;; ++n) {
                AppConfig c = big;
                if (n % 2) c.history.records.resize(10);
                (void)save_config(dir_, c, secrets_);
            }
        }
        ::usleep(1000 + rng() % 20000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        auto text = file();
        ASSERT_FALSE(text.empty()) << "round " << round;
        EXPECT_TRUE(parse_app_config(text).ok()) << "round " << round;
    }
}

TEST(AppDataDir, XdgDataHomeElseHomeLocalShare) {
    const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(default_app_data_dir(), fs::path("/x/data/com.talvo.app"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(default_app_data_dir(), fs::path("/home/u/.local/share/com.talvo.app"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(default_app_data_dir(), std::nullopt);
    ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(MergeJson, ObjectsMergeEverythingElseReplaces) {
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {R"({"a":{"b":1,"c":2}})", R"({"a":{"c":3,"d":null}})", R"({"a":{"b":1,"c":3,"d":null}})"},
        {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
        {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
        {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":1})", "[1]", R"({"a":1})"},
        {"[1]", R"({"a":1})", "[1]"},
    };
    for (const auto& [target, patch, out] : rows) {
        json::Value t = *json::parse_value(target);
        merge_json(t, *json::parse_value(patch));
        EXPECT_EQ(json::to_compact(t), out) << target << " + " << patch;
    }
}


// Two saves of one file at once, in one process or in two: the one paused
// before its rename while the other saves whole still publishes its own
// whole text, and no temporary file is left behind.
TEST(AtomicWrite, TwoOverlappingSavesEachPublishAWholeDocument) {
    for (const bool two_processes : {false, true}) {
        SCOPED_TRACE(two_processes ? "two processes" : "one process");
        const fs::path dir = fs::temp_directory_path() / ("talvo-overlap-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "config.json";
        const std::string first(256 * 1024, 'a');
        const std::string second(128 * 1024, 'b');
        auto read = [&] {
            std::ifstream in(file);
            return std::string((std::istreambuf_iterator<char>(in)), {});
        };
        // The first save stops once its temporary file is whole; the second
        // runs from start to end meanwhile.
        auto second_save = [&] { ASSERT_TRUE(write_file_atomically(file, second)); };
        if (two_processes) {
            int paused[2], go[2];
            ASSERT_EQ(::pipe(paused), 0);
            ASSERT_EQ(::pipe(go), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto r = write_file_atomically(file, first, 0600, [&] {
                    char c = 1;
                    (void)!::write(paused[1], &c, 1);
                    (void)!::read(go[0], &c, 1);
                });
                ::_exit(r ? 0 : 1);
            }
            char c = 0;
            ASSERT_EQ(::read(paused[0], &c, 1), 1);
            second_save();
            EXPECT_TRUE(read() == second);
            ASSERT_EQ(::write(go[1], &c, 1), 1);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the paused save failed";
            for (int fd : {paused[0], paused[1], go[0], go[1]}) ::close(fd);
        } else {
            auto r = write_file_atomically(file, first, 0600, [&] {
                second_save();
                EXPECT_TRUE(read() == second);
            });
            EXPECT_TRUE(r) << r.error().display();
        }
        EXPECT_TRUE(read() == first) << "the file holds " << read().size() << " bytes, not the paused save's";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"config.json"});
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace talvo
