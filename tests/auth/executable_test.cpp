// The sign-in in the real talvo executable, called as a window calls it
// over the browser bridge. Without a session bus its credential store cannot
// be read: the sign-in recorded in the settings must survive the status, and
// only a sign-out clears it. With the test's own bus (a private
// gnome-keyring that with_keyring.sh starts), auth_login signs in at the
// fake account server; the executable opens the authorization page with the
// desktop's opener as always, `xdg-open` along its PATH, which here is the
// stand-in browser.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "config/app_config.hpp"
#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "platform/credentials/credential_entry.hpp"
#include "support/bridged_talvo.hpp"
#include "support/fake_sign_in_servers.hpp"

namespace talvo::auth {
namespace {

namespace fs = std::filesystem;
using test::bridge_call;

using Home = test::TempHome;
using test::read_text;

TEST(SignInExecutable, AnUnreadableStoreKeepsTheSettingsSignInUntilTheUserSignsOut) {
    Home home;
    fs::create_directories(home.config().parent_path());
    AppConfig config = default_app_config();
    config.auth.server_url = "https://account.example/";
    config.auth.client_id = "cid";
    config.auth.user = UserSummary{"u-1", "lin", "lin@example.com", std::nullopt, std::nullopt};
    config.auth.expires_at = 1'700'000'000;
    config.auth.provider = "feishu";
    std::ofstream(home.config()) << write_app_config_pretty(config);

    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path());
    ASSERT_TRUE(talvo.started()) << read_text(home.path() / "stderr");
    test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(test::wait_until_ready(page, id));

    const auto status = bridge_call(page, ++id, "auth_get_status");
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_EQ(status["value"], *json::parse_value(R"({"isRegistered":true,"isLoggedIn":false,"user":null,)"
                                                  R"("expiresAt":null,"serverUrl":"https://account.example/"})"));
    auto settings = json::parse_value(read_text(home.config()));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["auth"]["user"]["sub"], "u-1") << "not signed out by a store it could not read";

    const auto renewal = bridge_call(page, ++id, "auth_refresh_if_needed");
    EXPECT_TRUE(renewal.value("ok", false)) << renewal.dump();
    EXPECT_TRUE(renewal["value"].is_null());

    const auto logout = bridge_call(page, ++id, "auth_logout");
    ASSERT_TRUE(logout.value("ok", false)) << logout.dump();
    settings = json::parse_value(read_text(home.config()));
    ASSERT_TRUE(settings);
    EXPECT_TRUE((*settings)["auth"]["user"].is_null());
    EXPECT_TRUE((*settings)["auth"]["expiresAt"].is_null());
    EXPECT_EQ((*settings)["auth"]["provider"], "velk");
    EXPECT_EQ((*settings)["auth"]["clientId"], "cid");

    EXPECT_EQ(talvo.stop(), 0);
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Another client of the session's keyring, with no prompter on the bus.
int keyring_client(const std::string& how) {
    return std::system((std::string(TALVO_KEYRING_LOCK) + " " + how).c_str());
}

// A keyring locked at the start: talvo's keys are not "none", the sign-in is
// not cleared, the settings say why the keys are empty, the keys come back
// once another client unlocks it, and a key saved then leaves every other
// secret in the keyring.
TEST(SignInExecutable, ALockedKeyringAtTheStartLosesNoSecretAndItsKeysComeBackOnceUnlocked) {
    if (const char* why = std::getenv("TALVO_TEST_KEYRING_UNAVAILABLE")) GTEST_SKIP() << "no keyring: " << why;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run through tests/platform/with_keyring.sh";

    Home home;
    fs::create_directories(home.config().parent_path());
    AppConfig config = default_app_config();
    config.general.onboarding_completed = true;
    config.ai.use_builtin = false;
    config.ai.base_url = "https://own.example/v1";
    config.auth.server_url = "https://account.example/";
    config.auth.client_id = "cid";
    config.auth.user = UserSummary{"u-1", "lin", "lin@example.com", std::nullopt, std::nullopt};
    config.auth.expires_at = now_secs() + 3600;
    std::ofstream(home.config()) << write_app_config_pretty(config);
    {
        CredentialStore keyring(platform::credentials::system_facility());
        for (const auto& [name, value] : {std::pair{"oauth_refresh_token", "r-1"}, {"oauth_access_token", "a-1"},
                                          {"ai_api_key", "sk-old"}, {"volc_asr_access_token", "tok-v"}})
            ASSERT_TRUE(keyring.credential_set(name, value).ok());
    }
    ASSERT_EQ(keyring_client("lock"), 0);

    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path(), true);
    ASSERT_TRUE(talvo.started()) << read_text(home.path() / "stderr");
    test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(test::wait_until_ready(page, id));

    auto settings = bridge_call(page, ++id, "get_config");
    ASSERT_TRUE(settings.value("ok", false)) << settings.dump();
    EXPECT_EQ(settings["value"]["ai"]["apiKey"], "");
    EXPECT_EQ(settings["value"]["keyringProblem"], "钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回");
    const auto status = bridge_call(page, ++id, "auth_get_status");
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    auto stored = json::parse_value(read_text(home.config()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["auth"]["user"]["sub"], "u-1") << "not signed out by a keyring it could not read";

    // Unlocked by another client: talvo finds out by itself and says so.
    ASSERT_EQ(keyring_client("unlock talvo-test"), 0);
    bool announced = false;
    std::string seen;
    // A read that times out ends the connection: one long wait per message.
    while (!announced) {
        const auto text = page.read(std::chrono::minutes(1));
        if (!text) break;
        seen += *text + "\n";
        const auto message = json::parse_value(*text);
        announced = message && message->is_object() && message->contains("event") &&
                    (*message)["event"] == "config:updated";
    }
    ASSERT_TRUE(announced) << seen << read_text(home.path() / "stderr");
    settings = bridge_call(page, ++id, "get_config");
    EXPECT_EQ(settings["value"]["ai"]["apiKey"], "sk-old");
    EXPECT_EQ(settings["value"]["volcAsr"]["accessToken"], "tok-v");
    EXPECT_FALSE(settings["value"].contains("keyringProblem"));

    const auto saved = bridge_call(page, ++id, "update_config", R"({"partial":{"ai":{"apiKey":"sk-new"}}})");
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    EXPECT_EQ(talvo.stop(), 0);

    CredentialStore keyring(platform::credentials::system_facility());
    const auto secret = [&](const char* name) {
        auto r = keyring.credential_get(name);
        return r && *r ? **r : std::string("(none)");
    };
    EXPECT_EQ(secret("oauth_refresh_token"), "r-1");
    EXPECT_EQ(secret("oauth_access_token"), "a-1");
    EXPECT_EQ(secret("volc_asr_access_token"), "tok-v");
    EXPECT_EQ(secret("ai_api_key"), "sk-new");
}

TEST(SignInExecutable, SignsInAtTheAccountServerThroughTheDesktopsOpener) {
    if (const char* why = std::getenv("TALVO_TEST_KEYRING_UNAVAILABLE")) GTEST_SKIP() << "no keyring: " << why;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run through tests/platform/with_keyring.sh";

    test::FakeAccountServer account;
    Home home;
    fs::create_directories(home.config().parent_path());
    AppConfig config = default_app_config();
    config.auth.server_url = account.base_url() + "/";
    config.auth.client_id = account.client_id();
    std::ofstream(home.config()) << write_app_config_pretty(config);

    // The desktop's opener, as the executable finds it along its PATH.
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    const fs::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexec '" << TALVO_FAKE_BROWSER << "' \"$1\" >> '"
                          << (home.path() / "browser.log").string() << "' 2>&1\n";
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);

    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path(), true, {"PATH=" + bin.string() + ":/usr/bin:/bin"});
    ASSERT_TRUE(talvo.started()) << read_text(home.path() / "stderr");
    test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(test::wait_until_ready(page, id));

    const std::int64_t before = now_secs();
    const auto login = bridge_call(page, ++id, "auth_login");
    const std::int64_t after = now_secs();
    ASSERT_TRUE(login.value("ok", false)) << login.dump() << read_text(home.path() / "browser.log")
                                          << read_text(home.path() / "stderr");
    EXPECT_EQ(login["value"], *json::parse_value(R"({"sub":"u-1","username":"lin","email":"lin@example.com",)"
                                                 R"("nickname":null,"avatarUrl":null})"));
    EXPECT_NE(read_text(home.path() / "browser.log").find("登录成功"), std::string::npos) << "the success page";

    CredentialStore keyring(platform::credentials::system_facility());
    const auto refresh = keyring.credential_get("oauth_refresh_token");
    ASSERT_TRUE(refresh && *refresh) << "the refresh token is in the keyring";
    EXPECT_TRUE(account.refresh_token_valid(**refresh));
    const auto access = keyring.credential_get("oauth_access_token");
    ASSERT_TRUE(access && *access);

    auto settings = json::parse_value(read_text(home.config()));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["auth"]["user"]["sub"], "u-1");
    EXPECT_EQ((*settings)["auth"]["provider"], "velk");
    const std::int64_t expires_at = (*settings)["auth"]["expiresAt"].get<std::int64_t>();
    EXPECT_GE(expires_at, before + test::FakeAccountServer::kDefaultLifetime);
    EXPECT_LE(expires_at, after + test::FakeAccountServer::kDefaultLifetime);

    const auto status = bridge_call(page, ++id, "auth_get_status");
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_EQ(status["value"]["isLoggedIn"], true);
    EXPECT_EQ(status["value"]["user"]["username"], "lin");

    // Signing out revokes the new access token at the same server.
    const auto logout = bridge_call(page, ++id, "auth_logout");
    ASSERT_TRUE(logout.value("ok", false)) << logout.dump();
    EXPECT_EQ(account.revoked(), std::vector<std::string>{**access});

    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo::auth
