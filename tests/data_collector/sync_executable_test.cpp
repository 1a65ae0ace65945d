// sync_collected_data in the real talvo executable, over its browser
// bridge, against the fake upload service as the account server. The token
// lies in a private gnome-keyring that with_keyring.sh starts for the test.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/app_config.hpp"
#include "config/credential_store.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"
#include "platform/credentials/credential_entry.hpp"
#include "support/fake_upload_service.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo::data_collector {
namespace {

namespace fs = std::filesystem;
using talvo::test::FakeUploadService;

TEST(SyncExecutable, UploadsOnRequestToTheAccountServer) {
    if (const char* why = std::getenv("TALVO_TEST_KEYRING_UNAVAILABLE")) GTEST_SKIP() << "no keyring: " << why;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run through tests/platform/with_keyring.sh";

    FakeUploadService service("tok-exe");
    test::TempDir tmp;
    const fs::path home = tmp.root();
    const fs::path app_dir = home / "data" / "com.talvo.app";
    ASSERT_TRUE(append_session(app_dir / "data", test::session("s1")));

    // Signed in, with no expiry on record: the background run at start-up
    // stops at its gate and never reaches the built-in service.
    AppConfig config = default_app_config();
    config.general.cloud_sync_enabled = true;
    config.auth.server_url = service.base_url() + "/";
    config.auth.user = UserSummary{"user-exe", "name", "a@example.com", std::nullopt, std::nullopt};
    HistoryRecord h;
    h.id = "h1";
    h.raw_text = "hello";
    config.history.records = {h};
    test::write_file(app_dir / "config.json", write_app_config_pretty(config));
    CredentialStore keyring(platform::credentials::system_facility());
    ASSERT_TRUE(keyring.credential_set("oauth_access_token", "tok-exe"));

    talvo::test::BridgedTalvo talvo(TALVO_EXECUTABLE, home, true);
    ASSERT_TRUE(talvo.started()) << test::read_file(home / "stderr");
    talvo::test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    int id = 0;
    ASSERT_TRUE(talvo::test::wait_until_ready(page, id));

    const json::Value answer = talvo::test::bridge_call(page, ++id, "sync_collected_data");
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump() << test::read_file(home / "stderr");
    EXPECT_EQ(answer["value"], 2) << answer.dump();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(FakeUploadService::record_types(requests[0]), std::vector<std::string>{"Session"});
    EXPECT_EQ(FakeUploadService::record_types(requests[1]), std::vector<std::string>{"HistoryRecord"});
    for (const auto& r : requests) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-exe");
    EXPECT_EQ(test::read_file(app_dir / "data" / "upload_offsets.json"),
              "{\n  \"sessions\": 1,\n  \"judge_samples\": 0,\n  \"corrections\": 0\n}");

    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo::data_collector
