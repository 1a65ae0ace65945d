// sync_collected_data in the real talvo executable, over its browser
// bridge, against the fake upload service as the account server. The token
// lies in a private gnome-keyring that with_keyring.sh starts for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>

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

// Signed in at `server_url`, the token in the keyring, with no expiry on
// record: the background run at start-up stops at its gate and never
// reaches the built-in service.
AppConfig signed_in_at(const std::string& server_url) {
    AppConfig config = default_app_config();
    config.general.cloud_sync_enabled = true;
    config.auth.server_url = server_url;
    config.auth.user = UserSummary{"user-exe", "name", "a@example.com", std::nullopt, std::nullopt};
    return config;
}

// The executable on `home` with these settings and the token, and a page
// of its main window once it is ready.
struct Running {
    Running(const fs::path& home, const AppConfig& config) : home(home) {
        test::write_file(home / "data" / "com.talvo.app" / "config.json", write_app_config_pretty(config));
        CredentialStore keyring(platform::credentials::system_facility());
        stored = keyring.credential_set("oauth_access_token", "tok-exe").ok();
    }
    ::testing::AssertionResult start() {
        if (!stored) return ::testing::AssertionFailure() << "the token could not be stored";
        talvo.emplace(TALVO_EXECUTABLE, home, true);
        if (!talvo->started()) return ::testing::AssertionFailure() << test::read_file(home / "stderr");
        if (page.open(talvo->port(), talvo->ipc("main"), talvo->origin()) != 101)
            return ::testing::AssertionFailure() << "no page";
        if (!talvo::test::wait_until_ready(page, id)) return ::testing::AssertionFailure() << "never ready";
        return ::testing::AssertionSuccess();
    }

    fs::path home;
    bool stored = false;
    std::optional<talvo::test::BridgedTalvo> talvo;
    talvo::test::BridgeClient page;
    int id = 0;
};

TEST(SyncExecutable, UploadsOnRequestToTheAccountServer) {
    if (const char* why = std::getenv("TALVO_TEST_KEYRING_UNAVAILABLE")) GTEST_SKIP() << "no keyring: " << why;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run through tests/platform/with_keyring.sh";

    FakeUploadService service("tok-exe");
    test::TempDir tmp;
    const fs::path home = tmp.root();
    const fs::path app_dir = home / "data" / "com.talvo.app";
    ASSERT_TRUE(append_session(app_dir / "data", test::session("s1")));

    AppConfig config = signed_in_at(service.base_url() + "/");
    HistoryRecord h;
    h.id = "h1";
    h.raw_text = "hello";
    config.history.records = {h};
    Running run(home, config);
    ASSERT_TRUE(run.start());
    auto& page = run.page;
    int& id = run.id;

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

    EXPECT_EQ(run.talvo->stop(), 0);
}

// The user switches 使用数据云端同步 off while the account server holds its
// answer to the first batch of a long backlog: that batch stays counted and
// nothing more goes out.
TEST(SyncExecutable, SwitchingCloudSyncOffWhileTheFirstUploadIsHeldSendsNothingMore) {
    if (const char* why = std::getenv("TALVO_TEST_KEYRING_UNAVAILABLE")) GTEST_SKIP() << "no keyring: " << why;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "run through tests/platform/with_keyring.sh";

    FakeUploadService service("tok-exe");
    std::promise<void> arrived, answer_it;
    std::shared_future<void> go = answer_it.get_future().share();
    auto first = std::make_shared<std::atomic<bool>>(true);
    service.on_request([&arrived, first, go](const talvo::test::HttpRequest&) {
        if (!first->exchange(false)) return;
        arrived.set_value();
        go.wait();
    });
    test::TempDir tmp;
    const fs::path home = tmp.root();
    const fs::path app_dir = home / "data" / "com.talvo.app";
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(append_session(app_dir / "data", test::session("s" + std::to_string(i))));

    Running run(home, signed_in_at(service.base_url()));
    ASSERT_TRUE(run.start());
    auto& page = run.page;
    int& id = run.id;

    const int sync_id = ++id;
    page.send(R"({"id":)" + std::to_string(sync_id) + R"(,"cmd":"sync_collected_data","args":{}})");
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const json::Value off =
        talvo::test::bridge_call(page, ++id, "update_config", R"({"partial":{"general":{"cloudSyncEnabled":false}}})");
    ASSERT_TRUE(off.value("ok", false)) << off.dump();
    answer_it.set_value();

    std::optional<json::Value> answer;
    while (!answer) {
        const auto text = page.read(std::chrono::seconds(30));
        ASSERT_TRUE(text) << "no answer to sync_collected_data";
        auto v = json::parse_value(*text);
        if (v && v->is_object() && v->value("id", -1) == sync_id) answer = std::move(*v);
    }
    EXPECT_EQ((*answer)["error"], "云端同步已关闭") << answer->dump();
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(test::read_file(app_dir / "data" / "upload_offsets.json"),
              "{\n  \"sessions\": 200,\n  \"judge_samples\": 0,\n  \"corrections\": 0\n}");

    EXPECT_EQ(run.talvo->stop(), 0);
}

}  // namespace
}  // namespace talvo::data_collector
