// The collected-data commands through the dispatcher: the state's data
// folder, the blocking pool, the answers as JSON values; the upload on
// request and the cloud-sync hook that start-up and settings changes call.

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"
#include "lib/cloud_sync.hpp"
#include "lib/startup_tasks.hpp"
#include "support/fake_sign_in_servers.hpp"
#include "support/fake_upload_service.hpp"

namespace talvo::lib {
namespace {

namespace dc = talvo::data_collector;

TEST(CollectedDataWiring, TheCommandsWorkOnTheStatesDataFolder) {
    testing::AppHarness h;
    auto state = h.manage_state();
    ASSERT_EQ(*state->data_dir, h.dir.path() / "app" / "data");
    ASSERT_TRUE(dc::append_session(*state->data_dir, dc::test::session("s1")));

    auto stats = h.answer("get_collection_stats", R"({"ignored":[1]})");
    EXPECT_TRUE(stats.ok) << stats.text;
    EXPECT_EQ(stats.text, R"({"totalSessions":1,"totalJudgeSamples":0,"totalCorrections":0})");
    EXPECT_NE(stats.thread, std::this_thread::get_id());

    auto exported = h.answer("export_collected_data", std::nullopt);
    EXPECT_TRUE(exported.ok) << exported.text;
    EXPECT_EQ(exported.text,
              R"([{"type":"Session","data":)" + dc::serialize_session_record(dc::test::session("s1")) + "}]");

    auto cleared = h.answer("clear_collected_data");
    EXPECT_TRUE(cleared.ok) << cleared.text;
    EXPECT_EQ(cleared.text, "null");
    EXPECT_FALSE(std::filesystem::exists(*state->data_dir / "sessions.jsonl"));
}

TEST(CollectedDataWiring, BeforeTheStateIsManagedNothingRuns) {
    testing::AppHarness h;
    auto answer = h.answer("clear_collected_data");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("state not managed for field `state` on command `clear_collected_data`"))
        << answer.text;
}

TEST(CollectedDataWiring, SyncCollectedDataUploadsToTheAccountServerAsATask) {
    talvo::test::FakeUploadService service("tok-1");
    testing::AppHarness h;
    AppConfig config = default_app_config();
    config.general.cloud_sync_enabled = true;
    config.auth.server_url = service.base_url();
    config.auth.user = UserSummary{"user-1", "name", "a@example.com", std::nullopt, std::nullopt};
    auto state = h.manage_state(config);
    ASSERT_TRUE(h.credentials->credential_set("oauth_access_token", "tok-1"));
    ASSERT_TRUE(dc::append_session(*state->data_dir, dc::test::session("s1")));

    auto answer = h.answer("sync_collected_data", R"({"ignored":true})");
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "1");
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(talvo::test::FakeUploadService::record_ids(service.requests()[0]), std::vector<std::string>{"s1"});

    answer = h.answer("sync_collected_data");
    EXPECT_EQ(answer.text, "0");
}

// Waits until the service has seen `n` requests; false after 10 s.
bool wait_for_requests(const talvo::test::FakeUploadService& service, std::size_t n) {
    for (int i = 0; i < 1000 && service.requests().size() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service.requests().size() >= n;
}

TEST(CollectedDataWiring, StartUpAndSwitchingSyncOnRunTheBackgroundSync) {
    talvo::test::FakeUploadService service("tok-bg");
    // The hook's own credential store, as the executable hands it the one
    // the application uses.
    auto facility = std::make_shared<platform::credentials::MemoryFacility>();
    auto credentials = std::make_shared<CredentialStore>(facility);
    ASSERT_TRUE(credentials->credential_set("oauth_access_token", "tok-bg"));
    data_collector::CloudSyncDeps deps;
    deps.credentials = credentials;
    Subsystems parts;
    parts.cloud_sync = make_cloud_sync(deps, service.base_url());
    testing::AppHarness h(parts);

    AppConfig config = default_app_config();
    config.auth.user = UserSummary{"user-1", "name", "a@example.com", std::nullopt, std::nullopt};
    config.auth.expires_at = std::numeric_limits<std::int64_t>::max();
    auto state = h.manage_state(config);
    ASSERT_TRUE(dc::append_session(*state->data_dir, dc::test::session("s1")));

    // Off at start: nothing runs.
    h.rt.block_on(startup_auto_sync(h.app));
    EXPECT_TRUE(service.requests().empty());

    // Switched on: a run in the background, whose last phase is the PUT.
    auto a = h.answer("update_config", R"({"partial":{"general":{"cloudSyncEnabled":true}}})");
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(wait_for_requests(service, 2));
    EXPECT_EQ(service.requests()[0].target, "/v1/data/upload");
    EXPECT_EQ(service.requests()[1].method, "PUT");

    // On at start: one more run, with nothing new but the profile.
    h.rt.block_on(startup_auto_sync(h.app));
    ASSERT_EQ(service.requests().size(), 3u);
    EXPECT_EQ(service.requests()[2].target, "/v1/profile/sync");
    EXPECT_EQ(dc::load_upload_offsets(*state->data_dir), (dc::UploadOffsets{1, 0, 0}));
}

// The cloud-sync hook, handed the application's own credential store (whose
// renewal the application sets) once the harness has made it.
class LateCloudSync final : public CloudSync {
public:
    runtime::Task<void> run(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                            std::filesystem::path data_dir) override {
        return inner->run(std::move(settings), std::move(data_dir));
    }
    std::shared_ptr<CloudSync> inner;
};

// After a night the token has run out: a sync that switching sync on starts
// renews it first, then uploads with the new one.
TEST(CollectedDataWiring, ASyncStartedByASettingsChangeRenewsAnExpiredTokenThenUploads) {
    talvo::test::FakeAccountServer account;
    talvo::test::FakeUploadService service;
    auto late = std::make_shared<LateCloudSync>();
    Subsystems parts;
    parts.cloud_sync = late;
    testing::AppHarness h(parts);
    dc::CloudSyncDeps deps;
    deps.credentials = h.credentials;
    late->inner = make_cloud_sync(deps, service.base_url());
    ASSERT_TRUE(h.credentials->credential_set("oauth_access_token", "old-access"));
    ASSERT_TRUE(h.credentials->credential_set("oauth_refresh_token", account.grant_refresh_token()));

    AppConfig config = default_app_config();
    config.auth.server_url = account.base_url();
    config.auth.client_id = account.client_id();
    config.auth.user = UserSummary{"user-1", "name", "a@example.com", std::nullopt, std::nullopt};
    config.auth.expires_at = dc::system_unix_seconds() - 8 * 3600;
    auto state = h.manage_state(config);
    ASSERT_TRUE(dc::append_session(*state->data_dir, dc::test::session("s1")));

    auto a = h.answer("update_config", R"({"partial":{"general":{"cloudSyncEnabled":true}}})");
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(wait_for_requests(service, 2));
    EXPECT_EQ(account.peer().requests().size(), 1u);
    const auto renewed = h.credentials->credential_get("oauth_access_token");
    ASSERT_TRUE(renewed && *renewed);
    EXPECT_NE(**renewed, "old-access");
    EXPECT_EQ(service.requests()[0].target, "/v1/data/upload");
    EXPECT_EQ(service.requests()[0].headers.at("authorization"), "Bearer " + **renewed);
}

}  // namespace
}  // namespace talvo::lib
