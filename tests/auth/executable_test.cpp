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
