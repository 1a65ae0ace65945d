// The Secret Service backend against a real gnome-keyring, started for the
// test by with_keyring.sh in a private D-Bus session.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/credential_store.hpp"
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
