// sync_collected_data's body against the fake upload service, and the one
// upload lock that keeps runs and the clear apart.

#include "data_collector/sync_command.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <atomic>

#include "config/credential_store.hpp"
#include "data_collector/commands.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/uploader/cloud_sync.hpp"
#include "data_collector/uploader/passes.hpp"
#include "data_collector/uploader/upload_lock.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "support/loopback_server.hpp"
#include "upload_fixtures.hpp"

namespace talvo::data_collector {
namespace {

using talvo::test::FakeUploadService;
using test::history;
using test::read_file;
using test::sent;
namespace fs = std::filesystem;
using Facility = platform::credentials::MemoryFacility;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-manual";

// Wires sync_collected_data to a fake upload service, an in-memory keyring and a private data
// directory. The constructor leaves a signed-in account with cloud sync on, its token stored and
// its server address set to the fake service. Tests edit the settings through change, add records
// under tmp and run the command to its end with sync or concurrently through rt. The upload lock
// lies outside the fixture, so a test that takes it must release it before joining a run.
class ManualSync : public ::testing::Test {
protected:
    ManualSync() {
        AppConfig c = test::signed_in();
        c.general.cloud_sync_enabled = true;
        c.auth.server_url = service.base_url();
        live = std::make_shared<runtime::AsyncMutex<AppConfig>>(std::move(c));
        EXPECT_TRUE(credentials->credential_set("oauth_access_token", kToken));
        facility->clear_calls();
    }

    // The guard is a temporary that lives to the end of the full expression, so f runs wholly
    // under the settings lock and the lock is free again when change returns.
    void change(const std::function<void(AppConfig&)>& f) { f(*live->blocking_lock()); }

    // Blocks until the command answers and folds flag and text into one string, so that one
    // comparison covers both: "ok 5".
    std::string sync() {
        const CommandAnswer a = rt.block_on(sync_collected_data(live, tmp.data(), *credentials));
        return (a.ok ? "ok " : "error ") + a.text;
    }

    // Waits until `n` runs wait for the upload lock; false after 20 s.
    static bool queued(int n) {
        // Polling is needed because spawn can return before the task has reached the lock. The
        // deadline turns a run that never queues into a failed assertion in place of a hang.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (upload_lock().waiting() < n) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    test::TempDir tmp;
    FakeUploadService service{kToken};
    std::shared_ptr<Facility> facility = std::make_shared<Facility>();
    std::shared_ptr<CredentialStore> credentials = std::make_shared<CredentialStore>(facility);
    std::shared_ptr<runtime::AsyncMutex<AppConfig>> live;
    // Declared last, so it is destroyed first: the settings, the store and the service that
    // spawned runs refer to still exist while the runtime shuts down.
    runtime::Runtime rt{test::small_runtime()};
};

TEST_F(ManualSync, TheCommandsOwnGatesComeFirstAndLeaveNoTrace) {
    // A record is waiting to be sent, so the empty request list at the end is the gates' doing and
    // not for want of data.
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    struct Row {
        const char* name;
        bool enabled;
        std::optional<std::string> token;  // none: no entry
        bool store_fails;
        std::string answer;
        bool store_read;
    } rows[] = {
        {"cloud sync off", false, kToken, false, "error 云端同步已关闭", false},
        {"no token", true, std::nullopt, false, "error 未登录，无法同步数据", true},
        {"empty token", true, "", false, "error 未登录，无法同步数据", true},
        {"store unreadable", true, kToken, true, "error get access_token: Config error: ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The token is written through one store and read through another. A store that had just
        // written it might answer from memory, and then neither the read count nor the injected
        // read failure would tell anything.
        facility = std::make_shared<Facility>();
        credentials = std::make_shared<CredentialStore>(facility);
        if (row.token) {
            ASSERT_TRUE(credentials->credential_set("oauth_access_token", *row.token));
        }
        credentials = std::make_shared<CredentialStore>(facility);  // nothing cached
        facility->clear_calls();
        if (row.store_fails) facility->fail(Facility::Op::Read, "the keyring is locked");
        change([&](AppConfig& c) { c.general.cloud_sync_enabled = row.enabled; });

        log::ScopedCapture capture;
        const std::string got = sync();
        EXPECT_TRUE(got.starts_with(row.answer)) << got;
        // With sync switched off the keyring must not be read at all, which fixes the order of the
        // gates: the switch first, then the token.
        EXPECT_EQ(facility->count(Facility::Op::Read) > 0, row.store_read);
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(fs::exists(tmp.data() / "upload_offsets.json"));
}

TEST_F(ManualSync, BothPassesGoToTheAccountServerAndTheAnswerIsTheirSum) {
    for (const char* id : {"S1", "S2", "S3"}) ASSERT_TRUE(append_session(tmp.data(), test::session(id)));
    change([&](AppConfig& c) {
        c.history.records = {history("h1"), history("h2")};
        c.auth.server_url = service.base_url() + "//";
        c.auth.expires_at = 1;  // long past: the command does not look
    });
    // Three sessions and two history records give 5. The sessions go out in the first pass and the
    // history in the second, one request each.
    EXPECT_EQ(sync(), "ok 5");
    EXPECT_EQ(sent(service), (std::vector<std::string>{"POST /v1/data/upload: Session/S1 Session/S2 Session/S3",
                                                       "POST /v1/data/upload: HistoryRecord/h1 HistoryRecord/h2"}));
    EXPECT_EQ(sync(), "ok 0");
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(ManualSync, TheFirstFailureEndsTheRun) {
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    change([](AppConfig& c) { c.history.records = {history("h1")}; });

    // Refused at the first pass: nothing written, the second not tried.
    service.push(FakeUploadService::Reply::json(401, "who are you"));
    // No renewal callback is set on the store here, so the 401 is final at once and the reply's
    // body ends up in the answer.
    EXPECT_EQ(sync(), "error Polish error: upload 401 Unauthorized: who are you");
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(tmp.data() / "upload_offsets.json"));

    // No user: the first pass still uploads and keeps its counters.
    change([](AppConfig& c) { c.auth.user.reset(); });
    EXPECT_EQ(sync(), "error Auth error: History sync requires a user ID");
    // The session was accepted before the history pass failed, and its counter is kept, so a later
    // run need not send it again. The second request counted below is that upload; the history
    // pass sent none.
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{1, 0, 0}));
    EXPECT_EQ(service.requests().size(), 2u);

    change([](AppConfig& c) { c.auth.server_url.clear(); });
    EXPECT_EQ(sync(), "error Auth error: 上传需要登录");
    EXPECT_EQ(service.requests().size(), 2u);
}

// The server refuses the token: it is renewed once and the batch goes once
// more with the new one; when no other token comes, the refusal is the
// answer.
TEST_F(ManualSync, AnUploadRefusedWith401IsRenewedOnceAndSentAgain) {
    FakeUploadService takes_renewed("tok-renewed");  // 401 for any other token
    change([&](AppConfig& c) { c.auth.server_url = takes_renewed.base_url(); });
    // The renewable round comes first and leaves tok-renewed in the store, so each round puts the
    // old token back and adds a session that has not been counted yet.
    for (const bool renewable : {true, false}) {
        SCOPED_TRACE(renewable);
        ASSERT_TRUE(append_session(tmp.data(), test::session(renewable ? "S1" : "S2")));
        ASSERT_TRUE(credentials->credential_set("oauth_access_token", kToken));
        int renewals = 0;
        credentials->set_token_renewal([&](const std::optional<std::string>& refused) {
            if (!refused) return;  // the look before every use: not due
            ++renewals;
            if (renewable) ASSERT_TRUE(credentials->credential_set("oauth_access_token", "tok-renewed"));
        });
        const auto before = takes_renewed.requests().size();
        const std::string answer = sync();
        // One renewal is tried in both rounds. A failed one is not repeated, and without a
        // different token the batch is not sent again, hence one request in the second round
        // against two in the first.
        EXPECT_EQ(renewals, 1);
        const auto requests = takes_renewed.requests();
        if (renewable) {
            EXPECT_EQ(answer, "ok 1");
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer tok-renewed");
        } else {
            EXPECT_TRUE(answer.starts_with("error Polish error: upload 401 Unauthorized")) << answer;
            EXPECT_EQ(requests.size(), before + 1);
        }
    }
    // The callback holds references to loop locals that are gone by now, while the store lives on
    // in the fixture; an empty callback keeps the old one from being called again.
    credentials->set_token_renewal({});
}

// A server that accepts the upload and drips its answer a byte a second
// never trips the stall limit: the call's overall limit ends it, and a clear
// that waits for the upload waits no longer.
TEST_F(ManualSync, AServerThatDripsItsAnswerIsCutOffAtTheCallsLimitAndAClearWaitsNoLonger) {
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    std::promise<void> arrived;
    talvo::test::LoopbackServer dripping([&arrived](const talvo::test::HttpRequest&, talvo::test::Connection& c) {
        arrived.set_value();
        // The status line has 17 bytes, so at one a second it takes about 17 s and is far from
        // complete when the limit of 1.5 s passes.
        for (const char byte : std::string("HTTP/1.1 200 OK\r\n"))
            if (!c.send(std::string(1, byte)) || !c.pause(1s)) return;
        c.hold();
    });
    change([&](AppConfig& c) { c.auth.server_url = dripping.base_url(); });
    http::Options limits = upload_http_options();
    limits.total_timeout = 1500ms;

    const auto started = std::chrono::steady_clock::now();
    auto run = rt.spawn(sync_collected_data(live, tmp.data(), *credentials, limits));
    // The request has arrived, so the run holds the upload lock and the clear started next has to
    // queue behind it.
    arrived.get_future().wait();
    auto cleared = std::async(std::launch::async, [&] { return clear_collected_data(tmp.data()); });
    auto answer = run.blocking_join();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer.value().ok);
    EXPECT_TRUE(answer.value().text.starts_with("HTTP error: ")) << answer.value().text;
    EXPECT_TRUE(cleared.get().ok);
    // 10 s lies well between the 1.5 s limit and the 17 s drip, so a slow machine passes and a
    // missing limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the drip would go on for 17 s";
    dripping.stop();
}

// Every upload has an overall limit and a small reply bound, and a refused
// reply's body goes into its error (and log line) cut short.
TEST(UploadLimits, AnUploadEndsInItsLimitAndARefusalsBodyIsCut) {
    const http::Options limits = upload_http_options();
    EXPECT_EQ(limits.total_timeout, kUploadCallLimit);
    EXPECT_EQ(limits.max_reply_bytes, kUploadReplyBytes);
    http::Response refused;
    refused.status = 413;
    refused.body = std::string(10 * 1000, 'x');
    const std::string text = refusal_error("upload", refused).display();
    // The message states how many bytes were left out, so the size of the full body can still be
    // worked out from it.
    EXPECT_EQ(text, "Polish error: upload 413 Payload Too Large: " + std::string(kRefusalBodyBytes, 'x') + "… (" +
                        std::to_string(10 * 1000 - kRefusalBodyBytes) + " more bytes)");
}

// ---- One upload at a time --------------------------------------------------------

TEST_F(ManualSync, RunsStartedTogetherSendEachRecordOnce) {
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(append_session(tmp.data(), test::session("S" + std::to_string(i))));
    change([](AppConfig& c) { c.history.records = {history("h1")}; });
    // The delay gives the other two runs time to start while the first is still inside its upload,
    // so they meet at the lock.
    service.set_default_delay(300ms);

    change([](AppConfig& c) { c.auth.expires_at = std::numeric_limits<std::int64_t>::max(); });
    CloudSyncDeps deps;
    deps.credentials = credentials;
    auto manual_a = rt.spawn(sync_collected_data(live, tmp.data(), *credentials));
    auto manual_b = rt.spawn(sync_collected_data(live, tmp.data(), *credentials));
    auto bg = rt.spawn(run_cloud_sync(tmp.data(), service.base_url(), live, deps));
    auto a = manual_a.blocking_join();
    auto b = manual_b.blocking_join();
    ASSERT_TRUE(bg.blocking_join());
    ASSERT_TRUE(a && b);
    // Whichever run came first sent everything; the others found nothing new.
    for (const auto* answer : {&a.value(), &b.value()})
        EXPECT_TRUE(answer->text == "5" || answer->text == "0") << answer->text;

    // A multiset keeps repeats, so a record sent by two runs shows up twice and fails the
    // comparison; a set would hide it.
    std::multiset<std::string> uploaded;
    for (const auto& r : service.requests())
        for (const auto& id : FakeUploadService::record_ids(r)) uploaded.insert(id);
    EXPECT_EQ(uploaded, (std::multiset<std::string>{"S1", "S2", "S3", "S4", "h1"}));
}

// A run that waited behind another sends what the settings hold when its
// turn comes: an entry deleted meanwhile goes as a deletion, and the
// bookkeeping follows the settings, for the manual and the background run.
TEST_F(ManualSync, ARunThatWaitedForItsTurnSendsTheSettingsOfThatTurn) {
    change([](AppConfig& c) {
        c.history.records = {history("h1"), history("h2")};
        c.auth.expires_at = std::numeric_limits<std::int64_t>::max();
    });
    ASSERT_EQ(sync(), "ok 2");
    {
        // Stands in for another upload in progress. The optional makes it possible to let go in
        // mid-scope with reset, which has to come before blocking_join, or the test and the run
        // would wait for each other forever.
        std::optional<UploadLock::Guard> other(upload_lock().blocking_lock());
        auto run = rt.spawn(sync_collected_data(live, tmp.data(), *credentials));
        ASSERT_TRUE(queued(1));
        // Made only once the run is known to be queued. A run that had copied the settings before
        // it queued would still see h2 and send no deletion.
        change([](AppConfig& c) { c.history.records = {history("h1")}; });
        other.reset();
        auto answer = run.blocking_join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.value().text, "1");
    }
    EXPECT_EQ(sent(service).back(), "POST /v1/data/upload: HistoryDelete/h2");
    EXPECT_EQ(load_sync_state(tmp.data()).history_ids, std::vector<std::string>{"h1"});
    {
        CloudSyncDeps deps;
        deps.credentials = credentials;
        std::optional<UploadLock::Guard> other(upload_lock().blocking_lock());
        auto run = rt.spawn(run_cloud_sync(tmp.data(), service.base_url(), live, deps));
        ASSERT_TRUE(queued(1));
        change([](AppConfig& c) { c.history.records.clear(); });
        other.reset();
        ASSERT_TRUE(run.blocking_join());
    }
    const auto requests = sent(service);
    // Guards the index below: with fewer than two requests, size() - 2 would wrap round to a huge
    // unsigned value.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], "POST /v1/data/upload: HistoryDelete/h1");
    EXPECT_TRUE(load_sync_state(tmp.data()).history_ids.empty());
}

// Switching sync off while a background run waits for its turn stops it.
TEST_F(ManualSync, ABackgroundRunThatWaitedSendsNothingOnceSyncIsSwitchedOff) {
    ASSERT_TRUE(append_session(tmp.data(), test::session("S1")));
    change([](AppConfig& c) {
        c.history.records = {history("h1")};
        c.auth.expires_at = std::numeric_limits<std::int64_t>::max();
    });
    CloudSyncDeps deps;
    deps.credentials = credentials;
    log::ScopedCapture capture;
    {
        std::optional<UploadLock::Guard> other(upload_lock().blocking_lock());
        auto run = rt.spawn(run_cloud_sync(tmp.data(), service.base_url(), live, deps));
        ASSERT_TRUE(queued(1));
        // The run passed its start with sync still on, so only a look at the settings after it
        // gets the lock can stop it.
        change([](AppConfig& c) { c.general.cloud_sync_enabled = false; });
        other.reset();
        ASSERT_TRUE(run.blocking_join());
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(test::messages(capture, log::Level::Debug),
              std::vector<std::string>{"data sync: skipped (cloud sync switched off)"});
}

// Switched off, or signed out, while the server holds its answer to the
// first batch: that batch stays counted once it is taken, and nothing more
// goes out, neither from the manual sync nor from a background run.
TEST_F(ManualSync, SwitchedOffOrSignedOutWhileTheFirstBatchIsHeldNothingMoreGoesOut) {
    struct Row {
        const char* name;
        bool background;
        bool sign_out;  // else: switched off
        const char* outcome;  // the manual answer, or the background run's last line
    } rows[] = {
        {"manual, switched off", false, false, "error 云端同步已关闭"},
        {"manual, signed out", false, true, "error 未登录，无法同步数据"},
        {"background, switched off", true, false, "data sync: stopped (cloud sync switched off)"},
        {"background, signed out", true, true, "data sync: stopped (signed out)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        // One record more than a batch holds, so the session pass needs two requests and the
        // change falls between them.
        for (std::size_t i = 0; i < kUploadBatchRecords + 1; ++i)
            ASSERT_TRUE(append_session(dir.data(), test::session("S" + std::to_string(i))));
        // Rebuilds the settings from scratch because the row before may have switched sync off or
        // removed the user; the token is stored again for the same reason.
        change([&](AppConfig& c) {
            c = test::signed_in();
            c.general.cloud_sync_enabled = true;
            c.auth.server_url = service.base_url();
            c.auth.expires_at = std::numeric_limits<std::int64_t>::max();
            c.history.records = {history("h1")};
        });
        ASSERT_TRUE(credentials->credential_set("oauth_access_token", kToken));
        const auto before = service.requests().size();

        std::promise<void> arrived, answer_it;
        // Only the first request is held. exchange gives true once, so later ones pass without
        // waiting and without setting the promise twice, which would throw.
        auto first = std::make_shared<std::atomic<bool>>(true);
        std::shared_future<void> go = answer_it.get_future().share();
        service.on_request([&arrived, first, go](const talvo::test::HttpRequest&) {
            if (!first->exchange(false)) return;
            arrived.set_value();
            go.wait();
        });

        log::ScopedCapture capture;
        CloudSyncDeps deps;
        deps.credentials = credentials;
        runtime::JoinHandle<CommandAnswer> manual;
        runtime::JoinHandle<void> background;
        if (row.background) background = rt.spawn(run_cloud_sync(dir.data(), service.base_url(), live, deps));
        else manual = rt.spawn(sync_collected_data(live, dir.data(), *credentials));
        arrived.get_future().wait();
        // The settings change while the server still holds its answer. change needs the settings
        // lock, so this also requires that a run does not keep that lock during an upload;
        // otherwise the two would wait for each other.
        if (row.sign_out) {
            ASSERT_TRUE(credentials->credential_delete("oauth_access_token"));
            change([](AppConfig& c) { c.auth.user.reset(); });
        } else {
            change([](AppConfig& c) { c.general.cloud_sync_enabled = false; });
        }
        answer_it.set_value();
        if (row.background) {
            ASSERT_TRUE(background.blocking_join());
            EXPECT_EQ(test::messages(capture, log::Level::Debug).back(), row.outcome);
        } else {
            auto answer = manual.blocking_join();
            ASSERT_TRUE(answer);
            EXPECT_EQ((answer.value().ok ? "ok " : "error ") + answer.value().text, row.outcome);
        }
        // Takes out the handler, which refers to this row's arrived, before that promise goes out
        // of scope.
        service.on_request({});
        EXPECT_EQ(service.requests().size(), before + 1) << "the held batch alone";
        // The accepted batch is counted even though the run then stopped, so the one session
        // beyond it is all that remains to be sent.
        EXPECT_EQ(load_upload_offsets(dir.data()), (UploadOffsets{kUploadBatchRecords, 0, 0}));
        EXPECT_FALSE(fs::exists(dir.data() / "sync_state.json"));
    }
}

TEST_F(ManualSync, AClearDuringARunWaitsForItAndLeavesZeroCounters) {
    for (const char* id : {"S1", "S2", "S3"}) ASSERT_TRUE(append_session(tmp.data(), test::session(id)));
    std::promise<void> arrived;
    // The sync at the end of the test reaches this handler as well; call_once keeps it from
    // setting the promise a second time.
    auto arrived_once = std::make_shared<std::once_flag>();
    service.on_request([&, arrived_once](const talvo::test::HttpRequest&) {
        std::call_once(*arrived_once, [&] { arrived.set_value(); });
    });
    service.push(FakeUploadService::Reply::slow(500ms));

    auto run = rt.spawn(sync_collected_data(live, tmp.data(), *credentials));
    arrived.get_future().wait();
    // The clear runs on a thread of its own, as on the blocking pool.
    auto cleared = std::async(std::launch::async, [&] { return clear_collected_data(tmp.data()); });
    // 200 ms is well within the 500 ms the server takes to reply, so a clear that did not wait
    // would be done by now.
    EXPECT_EQ(cleared.wait_for(200ms), std::future_status::timeout) << "the clear waits for the upload";
    auto answer = run.blocking_join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.value().text, "3");
    const CommandAnswer clear_answer = cleared.get();
    EXPECT_TRUE(clear_answer.ok) << clear_answer.text;
    EXPECT_EQ(read_file(tmp.data() / "upload_offsets.json"),
              "{\n  \"sessions\": 0,\n  \"judge_samples\": 0,\n  \"corrections\": 0\n}");
    EXPECT_FALSE(fs::exists(tmp.data() / "sessions.jsonl"));

    ASSERT_TRUE(append_session(tmp.data(), test::session("S-after")));
    // The new record is the first line of a new file. With a counter still at 3 it would be taken
    // for sent already, and the answer would not be 1.
    EXPECT_EQ(sync(), "ok 1");
    EXPECT_EQ(sent(service).back(), "POST /v1/data/upload: Session/S-after");
}

}  // namespace
}  // namespace talvo::data_collector
