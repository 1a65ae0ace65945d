// The Secret Service backend against a real gnome-keyring, started for the
// test by with_keyring.sh in a private D-Bus session.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "config/commands.hpp"
#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "platform/credentials/credential_entry.hpp"

namespace talvo::platform::credentials {
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* why = std::getenv("TALVO_TEST_KEYRING_UNAVAILABLE")) {
            GTEST_SKIP() << "no Secret Service daemon for this test: " << why;
        }
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            GTEST_SKIP() << "no Secret Service daemon for this test: run it through tests/platform/with_keyring.sh";
        }
    }

    std::unique_ptr<Entry> open(std::string_view account) {
        auto entry = facility->open("talvo-test", account);
        EXPECT_TRUE(entry.ok());
        return entry ? std::move(*entry) : nullptr;
    }

    std::string read(Entry& entry) {
        auto r = entry.read();
        if (!r) return "error: " + r.error().detail();
        return *r ? "=" + **r : "no entry";
    }

    std::unique_ptr<Facility> facility = system_facility();
};

// Another client of the session's keyring, with no prompter on the bus.
int keyring(const std::string& how) { return std::system((std::string(TALVO_KEYRING_LOCK) + " " + how).c_str()); }

TEST_F(SecretServiceTest, ALockedEntryIsAFailureNotAMissingOneUntilAnotherClientUnlocksIt) {
    auto entry = open("credentials");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write(R"({"a":"1"})").ok());
    ASSERT_EQ(keyring("lock"), 0);

    // The lookup's unlock cannot be shown here; the item is still there.
    EXPECT_EQ(read(*open("credentials")), "error: " + std::string(kLockedText));
    auto quiet = open("credentials")->read_without_asking();
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error().detail(), kLockedText);
    EXPECT_EQ(read(*open("never-written")), "no entry") << "a missing entry stays missing behind the lock";

    ASSERT_EQ(keyring("unlock talvo-test"), 0);
    quiet = open("credentials")->read_without_asking();
    ASSERT_TRUE(quiet.ok()) << quiet.error().detail();
    EXPECT_EQ(*quiet, std::optional<std::string>(R"({"a":"1"})"));
    EXPECT_EQ(read(*entry), R"(={"a":"1"})");
}

TEST_F(SecretServiceTest, AMissingEntryIsNoEntryNotAFailure) {
    auto entry = open("never-written");
    ASSERT_TRUE(entry);
    EXPECT_EQ(read(*entry), "no entry");
    auto removed = entry->remove();
    ASSERT_TRUE(removed.ok()) << removed.error().detail();
    EXPECT_FALSE(*removed);
}

TEST_F(SecretServiceTest, WritesReplaceAndReadBackExactlyUntilRemoved) {
    auto entry = open("credentials");
    auto other = open("other-account");
    ASSERT_TRUE(entry && other);

    const std::string first = R"({"oauth_access_token":"tok \"1\" 中文 😀"})";
    ASSERT_TRUE(entry->write(first).ok());
    ASSERT_TRUE(entry->write(R"({"a":"2"})").ok());
    EXPECT_EQ(read(*open("credentials")), R"(={"a":"2"})") << "a second handle sees the one item";
    EXPECT_EQ(read(*other), "no entry") << "entries are told apart by account";

    ASSERT_TRUE(other->write("x").ok());
    auto removed = entry->remove();
    ASSERT_TRUE(removed.ok()) << removed.error().detail();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read(*entry), "no entry");
    EXPECT_EQ(read(*other), "=x");
    EXPECT_TRUE(*other->remove());
}

TEST_F(SecretServiceTest, ASecretOverTheLimitIsRefusedAndThePreviousOneStays) {
    auto entry = open("limit");
    ASSERT_TRUE(entry);
    const std::string at_limit(kMaxSecretUtf16Units, 'x');
    ASSERT_TRUE(entry->write(at_limit).ok());
    auto over = entry->write(at_limit + "y");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().detail(), "secret of 1281 UTF-16 code units exceeds the limit of 1280");
    EXPECT_EQ(read(*entry), "=" + at_limit);
    EXPECT_TRUE(*entry->remove());
}

TEST_F(SecretServiceTest, TheCredentialStoreKeepsItsSecretsAcrossARestart) {
    std::shared_ptr<Facility> system = system_facility();
    {
        CredentialStore store{system};
        ASSERT_TRUE(store.credential_set("oauth_access_token", "tok").ok());
        ASSERT_TRUE(store.credential_set("ai_api_key", "sk-1").ok());
    }
    auto entry = system->open(kCredentialService, kCredentialAccount);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(read(**entry), R"(={"ai_api_key":"sk-1","oauth_access_token":"tok"})");

    CredentialStore restarted{system};
    auto token = restarted.credential_get("oauth_access_token");
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_EQ(token->value_or(""), "tok");
    ASSERT_TRUE(restarted.credential_delete("oauth_access_token").ok());
    ASSERT_TRUE(restarted.credential_delete("ai_api_key").ok());
    EXPECT_EQ(read(**entry), "no entry");
}

// The settings of one window's back end with the session's real keyring.
class KeyringHost final : public SettingsHost {
public:
    explicit KeyringHost(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path app_data_dir() const override { return dir_; }
    std::filesystem::path data_dir() const override { return dir_ / "data"; }
    CredentialStore& credentials() override { return store_; }
    void with_settings(const std::function<void(AppConfig&)>& f) override {
        std::lock_guard lock(mutex_);
        f(live_);
    }
    bool emit(std::string_view event, const std::string&) override {
        events.emplace_back(event);
        return true;
    }
    void start_cloud_sync() override {}
    std::optional<std::string> save_file_dialog(const SaveDialog&) override { return std::nullopt; }

    std::string file() const {
        std::ifstream in(config_path(dir_));
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::vector<std::string> events;

private:
    std::filesystem::path dir_;
    std::mutex mutex_;
    AppConfig live_ = default_app_config();
    CredentialStore store_{system_facility()};
};

// A key typed while the keyring is locked is saved in config.json, with a
// note; once another client unlocks the keyring the key moves into it, the
// file's copy goes and the note's reason (`keysKeptInFile`) ends.
TEST_F(SecretServiceTest, AKeySavedWhileTheKeyringIsLockedMovesIntoItOnceUnlocked) {
    std::shared_ptr<Facility> system = system_facility();
    auto entry = system->open(kCredentialService, kCredentialAccount);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE((*entry)->write(R"({"oauth_refresh_token":"r-1"})").ok());
    char dir_template[] = "/tmp/talvo-kept-key.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    KeyringHost host(dir);
    ASSERT_EQ(keyring("lock"), 0);
    struct Unlocked {
        ~Unlocked() { (void)keyring("unlock talvo-test"); }
    } unlock_at_end;

    auto typed = update_config(host, *json::parse_value(R"({"ai":{"useBuiltin":false,"apiKey":"sk-locked"}})"));
    EXPECT_FALSE(typed.ok);
    EXPECT_EQ(typed.text, "钥匙串已锁定，密钥暂存在 config.json 中，钥匙串可用后会自动移入");
    EXPECT_NE(host.file().find("sk-locked"), std::string::npos);
    EXPECT_NE(get_config(host).text.find(R"("keysKeptInFile":["ai.apiKey"])"), std::string::npos);
    EXPECT_FALSE(move_kept_keys_into_keyring(host)) << "still locked";
    EXPECT_NE(host.file().find("sk-locked"), std::string::npos);

    ASSERT_EQ(keyring("unlock talvo-test"), 0);
    host.events.clear();
    EXPECT_TRUE(move_kept_keys_into_keyring(host));
    EXPECT_EQ(host.events, std::vector<std::string>{"config:updated"}) << "the windows' note ends";
    EXPECT_EQ(host.file().find("sk-locked"), std::string::npos);
    EXPECT_EQ(read(**system->open(kCredentialService, kCredentialAccount)),
              R"(={"ai_api_key":"sk-locked","oauth_refresh_token":"r-1"})");
    const auto after = get_config(host).text;
    EXPECT_EQ(after.find("keysKeptInFile"), std::string::npos);
    EXPECT_NE(after.find(R"("apiKey":"sk-locked")"), std::string::npos) << "the key runs on";
    EXPECT_TRUE(move_kept_keys_into_keyring(host)) << "nothing left to move";

    EXPECT_TRUE(*(*system->open(kCredentialService, kCredentialAccount))->remove());
    std::filesystem::remove_all(dir);
}

// The onboarding's own-service step saved while the data folder takes no
// file: it runs unsaved, and 跳过 puts back what ran before. No key the step
// gave stays in the keyring for the next start.
TEST_F(SecretServiceTest, KeysOfAStepThatRanUnsavedAndWasSkippedAreGoneAfterARestart) {
    std::shared_ptr<Facility> system = system_facility();
    char dir_template[] = "/tmp/talvo-skipped-step.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    {
        KeyringHost host(dir);
        ASSERT_TRUE(update_config(host, *json::parse_value(R"({"stats":{"totalCharsRaw":1}})")).ok);
        // The folder goes away behind a file of its name.
        std::filesystem::rename(dir, dir.string() + ".away");
        std::ofstream(dir) << "x";
        const auto step = update_config(host, *json::parse_value(
            R"({"ai":{"useBuiltin":false,"apiKey":"sk-step"},"volcAsr":{"useBuiltin":false,"accessToken":"tok-step"}})"));
        EXPECT_FALSE(step.ok);
        EXPECT_TRUE(step.text.ends_with(kInEffectNotSaved)) << step.text;
        const auto skipped = update_config(host, *json::parse_value(
            R"({"ai":{"useBuiltin":true,"apiKey":""},"volcAsr":{"useBuiltin":true,"accessToken":""}})"));
        EXPECT_TRUE(skipped.text.ends_with(kInEffectNotSaved)) << skipped.text;
        std::filesystem::remove(dir);
        std::filesystem::rename(dir.string() + ".away", dir);
    }
    CredentialStore restarted{system};
    auto loaded = load_config(dir, restarted);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->ai.api_key, "");
    EXPECT_EQ(loaded->volc_asr.access_token, "");
    EXPECT_EQ(read(**system->open(kCredentialService, kCredentialAccount)), "no entry");
    std::filesystem::remove_all(dir);
}

// Without a reachable Secret Service a read fails with the facility's text;
// it must not pass for a missing entry, or a set would overwrite the secrets.
// Run in a fresh process, since libsecret keeps its first connection.
TEST(SecretServiceUnreachable, ReadingFailsInsteadOfFindingNoEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvo-test-bus", 1);
            auto entry = system_facility()->open("talvo-test", "credentials");
            auto r = entry ? (*entry)->read() : Result<std::optional<std::string>>(entry.take_error());
            CredentialStore store{system_facility()};
            auto got = store.credential_get("a");
            std::cerr << (r.ok() ? "read passed" : "read failed: " + r.error().detail()) << "\n"
                      << (got.ok() ? "get passed" : got.error().display()) << "\n";
            std::exit(r.ok() || got.ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "read failed: .+\nConfig error: Failed to read keychain: .+");
}

}  // namespace
}  // namespace talvo::platform::credentials
