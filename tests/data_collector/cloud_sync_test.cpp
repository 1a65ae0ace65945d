// One background run: the three gates on an injected clock and the
// in-memory credential store, then the three phases against the fake upload
// service, each logged whatever the others came to.

#include "data_collector/uploader/cloud_sync.hpp"

#include <gtest/gtest.h>

#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/uploader/passes.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "upload_fixtures.hpp"

namespace talvo::data_collector {
namespace {

using talvo::test::FakeUploadService;
using test::history;
using test::sent;
namespace fs = std::filesystem;
using Facility = platform::credentials::MemoryFacility;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'750'000'000;
constexpr const char* kToken = "tok-bg";

class CloudSyncRun : public ::testing::Test {
protected:
    void SetUp() override { store_token(kToken); }

    void store_token(const std::string& token) {
        facility = std::make_shared<Facility>();
        credentials = std::make_shared<CredentialStore>(facility);
        if (!token.empty() || token_entry_when_empty) {
            ASSERT_TRUE(credentials->credential_set("oauth_access_token", token));
        }
        credentials = std::make_shared<CredentialStore>(facility);  // nothing cached
        facility->clear_calls();
    }

    // Switched on, signed in until one second after the clock.
    AppConfig settings() {
        AppConfig c = test::signed_in();
        c.general.cloud_sync_enabled = true;
        c.auth.expires_at = kNow + 1;
        return c;
    }

    void run(AppConfig config, std::string base) {
        CloudSyncDeps deps;
        deps.credentials = credentials;
        deps.backoff = backoff;
        deps.incremental_backoff = incremental_backoff;
        deps.now_unix_seconds = [this] { return now; };
        deps.http.connect_timeout = 2s;
        auto live = std::make_shared<runtime::AsyncMutex<AppConfig>>(std::move(config));
        rt.block_on(run_cloud_sync(tmp_override.value_or(tmp.data()), std::move(base), live, deps));
    }
    void run(AppConfig config) { run(std::move(config), service.base_url()); }

    std::vector<std::string> lines(const log::ScopedCapture& capture) {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            if (r.target != kUploaderLog) continue;
            const char* level = r.level == log::Level::Debug  ? "DEBUG "
                                : r.level == log::Level::Info ? "INFO "
                                : r.level == log::Level::Warn ? "WARN "
                                                              : "OTHER ";
            out.push_back(level + r.message);
        }
        return out;
    }

    std::int64_t now = kNow;
    std::shared_ptr<UploadBackoff> backoff;
    std::shared_ptr<UploadBackoff> incremental_backoff;
    std::optional<fs::path> tmp_override;  // the data folder instead of tmp's
    bool token_entry_when_empty = false;
    test::TempDir tmp;
    std::shared_ptr<Facility> facility;
    std::shared_ptr<CredentialStore> credentials;
    FakeUploadService service{kToken};
    runtime::Runtime rt{test::small_runtime()};
};

TEST_F(CloudSyncRun, EachGateEndsTheRunWithItsOwnLine) {
    struct Row {
        const char* name;
        bool user = true;
        std::optional<std::int64_t> expires_at = kNow + 1;
        std::string token = kToken;
        bool empty_entry = false;
        bool store_fails = false;
        const char* line;  // nullptr: the gates pass
        bool store_read;
        bool switched_on = true;
    } rows[] = {
        {"switched off", true, kNow + 1, kToken, false, false, "data sync: skipped (cloud sync switched off)", false,
         false},
        {"signed out", false, kNow + 1, kToken, false, false, "data sync: skipped (not logged in per config)", false},
        {"expires now", true, kNow, kToken, false, false, "data sync: skipped (session expired per config)", false},
        {"expired", true, kNow - 60, kToken, false, false, "data sync: skipped (session expired per config)", false},
        {"no expiry", true, std::nullopt, kToken, false, false, "data sync: skipped (session expired per config)",
         false},
        {"no token", true, kNow + 1, "", false, false, "data sync: skipped (no access token in keychain)", true},
        {"empty token", true, kNow + 1, "", true, false, "data sync: skipped (no access token in keychain)", true},
        {"store fails", true, kNow + 1, kToken, false, true, "data sync: skipped (no access token in keychain)",
         true},
        {"one second left", true, kNow + 1, kToken, false, false, nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        token_entry_when_empty = row.empty_entry;
        store_token(row.token);
        if (row.store_fails) facility->fail(Facility::Op::Read, "locked");
        AppConfig config = settings();
        config.general.cloud_sync_enabled = row.switched_on;
        if (!row.user) config.auth.user.reset();
        config.auth.expires_at = row.expires_at;
        const auto before = service.requests().size();

        log::ScopedCapture capture;
        run(config);
        const auto got = lines(capture);
        EXPECT_EQ(facility->count(Facility::Op::Read) > 0, row.store_read);
        if (row.line) {
            EXPECT_EQ(got, std::vector<std::string>{std::string("DEBUG ") + row.line});
            EXPECT_EQ(service.requests().size(), before);
        } else {
            EXPECT_EQ(got.back(), "DEBUG profile sync: ok");
            EXPECT_EQ(service.requests().size(), before + 1) << "the profile sync alone";
        }
    }
}

TEST_F(CloudSyncRun, ASuccessfulRunLogsEachPhaseAndSendsTheSanitizedSettings) {
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    ASSERT_TRUE(append_session(tmp.data(), test::session("S2")));
    AppConfig config = settings();
    config.history.records = {history("h1")};
    config.ai.api_key = "sk-never-sent";

    log::ScopedCapture capture;
    run(config);
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "INFO data sync: total on disk sessions=2, judges=0, corrections=0, offsets=UploadOffsets { "
                  "sessions: 0, judge_samples: 0, corrections: 0 }, new_records=2",
                  "INFO data sync: uploaded 2 records",
                  "INFO incremental sync: history_in_config=1, dict_in_config=0, synced_history=0, synced_dict=0, "
                  "new_records=1",
                  "INFO incremental sync: synced 1 records", "DEBUG profile sync: ok"}));
    EXPECT_EQ(sent(service), (std::vector<std::string>{"POST /v1/data/upload: Session/S1 Session/S2",
                                                       "POST /v1/data/upload: HistoryRecord/h1",
                                                       "PUT /v1/profile/sync:"}));
    const auto profile = service.requests().at(2);
    EXPECT_EQ(profile.body, "{\"config\":" + json::to_compact(sanitized_config_snapshot(config)) + "}");
    EXPECT_EQ(profile.body.find("sk-never-sent"), std::string::npos);
    EXPECT_EQ(profile.headers.at("authorization"), "Bearer tok-bg");
    EXPECT_EQ(profile.headers.at("content-type"), "application/json");
    EXPECT_EQ(profile.headers.count("expect"), 0u);
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{2, 0, 0}));
    EXPECT_EQ(load_sync_state(tmp.data()).server_url, service.base_url());

    // Nothing new: two DEBUG lines, and the profile sync all the same.
    log::ScopedCapture again;
    run(config);
    const auto second = lines(again);
    EXPECT_EQ(std::vector<std::string>(second.begin() + 1, second.begin() + 2),
              std::vector<std::string>{"DEBUG data sync: nothing new to upload"});
    EXPECT_EQ(std::vector<std::string>(second.begin() + 3, second.end()),
              (std::vector<std::string>{"DEBUG incremental sync: nothing new", "DEBUG profile sync: ok"}));
    EXPECT_EQ(sent(service).back(), "PUT /v1/profile/sync:");
    EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(CloudSyncRun, AnUnreachableServiceGivesThreeWarnings) {
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    AppConfig config = settings();
    config.history.records = {history("h1")};
    std::string closed;
    {
        FakeUploadService gone;
        closed = gone.base_url();
    }
    log::ScopedCapture capture;
    run(config, closed);
    const auto warnings = test::messages(capture, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(warnings[0].starts_with("data sync failed: HTTP error: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("incremental sync failed: HTTP error: ")) << warnings[1];
    EXPECT_TRUE(warnings[2].starts_with("profile sync failed: HTTP error: ")) << warnings[2];
    EXPECT_FALSE(fs::exists(tmp.data() / "upload_offsets.json"));
    EXPECT_FALSE(fs::exists(tmp.data() / "sync_state.json"));
}

TEST_F(CloudSyncRun, ARefusedFirstPassStillRunsTheOthersWithTheSameToken) {
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    AppConfig config = settings();
    config.history.records = {history("h1")};
    service.push(FakeUploadService::Reply::json(401, "bad token"));
    service.push(FakeUploadService::Reply::json(200, "{}"));
    service.push(FakeUploadService::Reply::json(503, "busy"));

    log::ScopedCapture capture;
    run(config);
    EXPECT_EQ(test::messages(capture, log::Level::Warn),
              (std::vector<std::string>{"data sync failed: Polish error: upload 401 Unauthorized: bad token",
                                        "profile sync failed: Polish error: profile sync 503 Service Unavailable: busy"}));
    EXPECT_EQ(test::messages(capture, log::Level::Info).back(), "incremental sync: synced 1 records");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-bg");
    EXPECT_FALSE(fs::exists(tmp.data() / "upload_offsets.json"));
}

// Either pass: after the server refused it, it waits longer at each
// refusal, and goes again once the server takes it.
TEST_F(CloudSyncRun, AfterARefusedUploadThePassWaitsLongerAtEachRefusalAndGoesOnceTheServerTakesIt) {
    struct Row {
        const char* name;
        const char* type;  // the envelopes of that pass
        std::function<void(AppConfig&, const fs::path&, const std::string&)> add;
    } rows[] = {
        {"records", "Session",
         [](AppConfig&, const fs::path& dir, const std::string& id) { ASSERT_TRUE(append_session(dir, test::session(id))); }},
        {"history", "HistoryRecord",
         [](AppConfig& c, const fs::path&, const std::string& id) { c.history.records.push_back(history(id)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        tmp_override = dir.data();
        backoff = std::make_shared<UploadBackoff>();
        incremental_backoff = std::make_shared<UploadBackoff>();
        AppConfig config = settings();
        config.auth.expires_at = kNow + 100'000;
        row.add(config, dir.data(), "first");
        const auto before = service.requests().size();
        // How many uploads of that pass the runs sent.
        const auto uploads = [&] {
            std::size_t n = 0;
            const auto requests = service.requests();
            for (std::size_t i = before; i < requests.size(); ++i) {
                const auto types = FakeUploadService::record_types(requests[i]);
                n += !types.empty() && types.front() == row.type;
            }
            return n;
        };
        struct Step {
            std::int64_t at;  // seconds after kNow
            bool refuse;
            std::size_t uploads_after;
        } steps[] = {
            {0, true, 1},      // refused: a minute's wait
            {59, false, 1},    // left out
            {60, true, 2},     // refused again: two minutes
            {179, false, 2},   // left out
            {180, false, 3},   // taken
            {181, false, 3},   // nothing new, and nothing held back
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.at);
            now = kNow + step.at;
            if (step.refuse) service.push(FakeUploadService::Reply::json(413, "too large"));
            log::ScopedCapture capture;
            run(config);
            EXPECT_EQ(uploads(), step.uploads_after);
        }
        row.add(config, dir.data(), "second");
        now += 1;
        run(config);
        EXPECT_EQ(uploads(), 4u) << "a success ends the waiting";
        tmp_override.reset();
    }
}

TEST_F(CloudSyncRun, TheProfileSyncRefusesAnEmptyAddress) {
    auto r = rt.block_on(profile_sync(test::shared(settings()), "", kToken));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Auth error: 上传需要登录");
}

}  // namespace
}  // namespace talvo::data_collector
