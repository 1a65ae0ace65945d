// The sign-in status and sign-out in the real talvo executable, called as a
// window calls them over the browser bridge. It runs without a session bus,
// so its credential store cannot be read: the sign-in recorded in the
// settings must survive the status, and only a sign-out clears it.

#include <gtest/gtest.h>

#include <fstream>

#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo::auth {
namespace {

namespace fs = std::filesystem;
using test::bridge_call;

class Home {
public:
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-auth-exe-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path config() const { return path_ / "data" / "com.talvo.app" / "config.json"; }

private:
    fs::path path_;
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    ASSERT_TRUE(talvo.started()) << read(home.path() / "stderr");
    test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(test::wait_until_ready(page, id));

    const auto status = bridge_call(page, ++id, "auth_get_status");
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_EQ(status["value"], *json::parse_value(R"({"isRegistered":true,"isLoggedIn":false,"user":null,)"
                                                  R"("expiresAt":null,"serverUrl":"https://account.example/"})"));
    auto settings = json::parse_value(read(home.config()));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["auth"]["user"]["sub"], "u-1") << "not signed out by a store it could not read";

    const auto renewal = bridge_call(page, ++id, "auth_refresh_if_needed");
    EXPECT_TRUE(renewal.value("ok", false)) << renewal.dump();
    EXPECT_TRUE(renewal["value"].is_null());

    const auto logout = bridge_call(page, ++id, "auth_logout");
    ASSERT_TRUE(logout.value("ok", false)) << logout.dump();
    settings = json::parse_value(read(home.config()));
    ASSERT_TRUE(settings);
    EXPECT_TRUE((*settings)["auth"]["user"].is_null());
    EXPECT_TRUE((*settings)["auth"]["expiresAt"].is_null());
    EXPECT_EQ((*settings)["auth"]["provider"], "velk");
    EXPECT_EQ((*settings)["auth"]["clientId"], "cid");

    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo::auth
