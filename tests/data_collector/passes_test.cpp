// The two upload passes against the fake upload service.

#include "data_collector/uploader/passes.hpp"

#include <gtest/gtest.h>

#include "config/json_value.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"
#include "upload_fixtures.hpp"

namespace talvo::data_collector {
namespace {

using talvo::test::FakeUploadService;
using test::history;
using test::read_file;
using test::sent;
using test::word;
using test::write_file;
namespace fs = std::filesystem;

constexpr const char* kToken = "tok-1";

class UploadPasses : public ::testing::Test {
protected:
    Result<std::uint64_t> records(std::string base) {
        return rt.block_on(upload_new_records(tmp.data(), std::move(base), kToken));
    }
    Result<std::uint64_t> records() { return records(service.base_url()); }
    Result<std::uint64_t> incremental(const AppConfig& config, std::string base) {
        return rt.block_on(incremental_sync(test::shared(config), tmp.data(), std::move(base), kToken));
    }
    Result<std::uint64_t> incremental(const AppConfig& config) { return incremental(config, service.base_url()); }

    void add_sessions(int n) {
        for (int i = 1; i <= n; ++i) ASSERT_TRUE(append_session(tmp.data(), test::session("S" + std::to_string(i))));
    }

    test::TempDir tmp;
    FakeUploadService service{kToken};
    runtime::Runtime rt{test::small_runtime()};
};

std::string display(const Result<std::uint64_t>& r) { return r ? std::to_string(*r) : r.error().display(); }

// ---- The JSON-lines pass --------------------------------------------------------

TEST_F(UploadPasses, RecordsPastTheCountersGoInOneRequestAndTheCountersBecomeWhatWasRead) {
    add_sessions(5);
    const auto j1 = test::judge_sample("J1", {"w"});
    ASSERT_TRUE(append_judge_sample(tmp.data(), j1));
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {2, 0, 0}).ok());

    log::ScopedCapture capture;
    EXPECT_EQ(display(records()), "4");
    EXPECT_EQ(sent(service), std::vector<std::string>{"POST /v1/data/upload: Session/S3 Session/S4 Session/S5 "
                                                      "JudgeSample/J1"});
    const auto request = service.requests().at(0);
    const std::vector<DataRecord> expected = {test::session("S3"), test::session("S4"), test::session("S5"), j1};
    EXPECT_EQ(request.body, upload_request_body(expected)) << "compact, in file order";
    EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{5, 1, 0}));
    EXPECT_EQ(test::messages(capture, log::Level::Info),
              std::vector<std::string>{"data sync: total on disk sessions=5, judges=1, corrections=0, "
                                       "offsets=UploadOffsets { sessions: 2, judge_samples: 0, corrections: 0 }, "
                                       "new_records=4"});
}

TEST_F(UploadPasses, ARefusedUploadLeavesTheCountersAlone) {
    add_sessions(3);
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {1, 0, 0}).ok());
    const std::string before = read_file(tmp.data() / "upload_offsets.json");
    struct Row {
        FakeUploadService::Reply reply;
        std::string error;
    } rows[] = {
        {FakeUploadService::Reply::json(500, "oops"), "Polish error: upload 500 Internal Server Error: oops"},
        {FakeUploadService::Reply::json(401, R"({"error":"expired"})"),
         R"(Polish error: upload 401 Unauthorized: {"error":"expired"})"},
        {FakeUploadService::Reply::json(599, ""), "Polish error: upload 599 <unknown status code>: "},
    };
    for (const auto& row : rows) {
        service.push(row.reply);
        EXPECT_EQ(display(records()), row.error);
        EXPECT_EQ(read_file(tmp.data() / "upload_offsets.json"), before);
    }
    // A service that closes the connection without a reply: a transport
    // failure, of kind Http.
    service.push(FakeUploadService::Reply::refused());
    auto r = records();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_TRUE(r.error().display().starts_with("HTTP error: ")) << r.error().display();
    EXPECT_EQ(read_file(tmp.data() / "upload_offsets.json"), before);
    // The records are still due.
    EXPECT_EQ(display(records()), "2");
}

TEST_F(UploadPasses, ABacklogLongerThanTheServerTakesGoesUpInBatchesEachStoredOnceItWentUp) {
    // 150 sessions of some 5 KB each: one body would be past the server's
    // limit, which still takes a batch.
    for (int i = 1; i <= 150; ++i) {
        SessionRecord s = test::session("S" + std::to_string(i));
        s.raw_text = std::string(5000, 'x');
        ASSERT_TRUE(append_session(tmp.data(), s));
    }
    service.set_body_limit(kUploadBatchBytes + 64 * 1024);
    // The second batch is refused once: the first one's records are stored.
    service.push(FakeUploadService::Reply::json(200, "{}"));
    service.push(FakeUploadService::Reply::json(500, "busy"));
    EXPECT_EQ(display(records()), "Polish error: upload 500 Internal Server Error: busy");
    ASSERT_EQ(service.requests().size(), 2u);
    const auto first = FakeUploadService::record_ids(service.requests()[0]);
    ASSERT_FALSE(first.empty());
    EXPECT_LT(first.size(), 150u);
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{first.size(), 0, 0}));

    // The next pass starts after them, and later records still go up.
    ASSERT_TRUE(append_session(tmp.data(), test::session("later")));
    EXPECT_EQ(display(records()), std::to_string(151 - first.size()));
    std::vector<std::string> rest;
    for (std::size_t i = 2; i < service.requests().size(); ++i) {
        const auto request = service.requests()[i];
        EXPECT_LE(request.body.size(), kUploadBatchBytes);
        for (auto& id : FakeUploadService::record_ids(request)) rest.push_back(id);
    }
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), "S" + std::to_string(first.size() + 1));
    EXPECT_EQ(rest.back(), "later");
    EXPECT_EQ(first.size() + rest.size(), 151u);
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{151, 0, 0}));
}

TEST_F(UploadPasses, NothingNewSendsNothingAndCreatesNoFileButStillLogs) {
    log::ScopedCapture capture;
    EXPECT_EQ(display(records()), "0");
    EXPECT_FALSE(fs::exists(tmp.data() / "upload_offsets.json"));
    add_sessions(2);
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {9, 0, 0}).ok());
    const std::string before = read_file(tmp.data() / "upload_offsets.json");
    EXPECT_EQ(display(records()), "0") << "a counter past its file's end";
    EXPECT_EQ(read_file(tmp.data() / "upload_offsets.json"), before);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(test::messages(capture, log::Level::Info).size(), 2u);
}

TEST_F(UploadPasses, ACounterPastItsFileEndIsSetBackWhenAnotherFileUploads) {
    add_sessions(2);
    ASSERT_TRUE(append_correction(tmp.data(), test::correction("C1", {"w"})));
    ASSERT_TRUE(save_upload_offsets(tmp.data(), {7, 0, 0}).ok());
    EXPECT_EQ(display(records()), "1");
    EXPECT_EQ(sent(service), std::vector<std::string>{"POST /v1/data/upload: Correction/C1"});
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{2, 0, 1}));
}

TEST_F(UploadPasses, AnyTwoHundredReplyIsSuccessWhateverItsBody) {
    for (const char* body : {"", R"({"accepted":0})", "not json"}) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(append_session(tmp.data(), test::session(std::string("S-") + body)));
        service.push(FakeUploadService::Reply::json(*body ? 200 : 204, body));
        EXPECT_EQ(display(records()), "1");
    }
    EXPECT_EQ(load_upload_offsets(tmp.data()), (UploadOffsets{3, 0, 0}));
}

TEST_F(UploadPasses, ACountersFileThatCannotBeSavedFailsThePassAndTheRecordsGoAgain) {
    add_sessions(1);
    // A folder that is not empty where the file would go: the save cannot
    // rename its temporary file over it.
    fs::create_directories(tmp.data() / "upload_offsets.json" / "in the way");
    auto r = records();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(service.requests().size(), 1u);
    fs::remove_all(tmp.data() / "upload_offsets.json");
    EXPECT_EQ(display(records()), "1");
    EXPECT_EQ(sent(service).back(), "POST /v1/data/upload: Session/S1");
}

TEST_F(UploadPasses, AnUnreadableRecordFileFailsBeforeAnythingIsSent) {
    add_sessions(1);
    write_file(tmp.data() / "judge_samples.jsonl", "\xC3\x28\n");
    EXPECT_EQ(display(records()), "Config error: read judge_samples.jsonl: stream did not contain valid UTF-8");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(fs::exists(tmp.data() / "upload_offsets.json"));
}

TEST_F(UploadPasses, BothPassesRefuseAnEmptyAddressOrToken) {
    add_sessions(1);
    const AppConfig config = test::signed_in();
    EXPECT_EQ(display(rt.block_on(upload_new_records(tmp.data(), "", kToken))), "Auth error: 上传需要登录");
    EXPECT_EQ(display(rt.block_on(upload_new_records(tmp.data(), service.base_url(), ""))), "Auth error: 上传需要登录");
    EXPECT_EQ(display(rt.block_on(incremental_sync(test::shared(config), tmp.data(), "", kToken))),
              "Auth error: 上传需要登录");
    EXPECT_EQ(display(rt.block_on(incremental_sync(test::shared(config), tmp.data(), service.base_url(), ""))),
              "Auth error: 上传需要登录");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadPasses, TrailingSlashesOfTheAddressAreDropped) {
    add_sessions(1);
    AppConfig config = test::signed_in();
    config.history.records = {history("h1")};
    EXPECT_EQ(display(records(service.base_url() + "///")), "1");
    EXPECT_EQ(display(incremental(config, service.base_url() + "///")), "1");
    EXPECT_EQ(sent(service), (std::vector<std::string>{"POST /v1/data/upload: Session/S1",
                                                       "POST /v1/data/upload: HistoryRecord/h1"}));
    EXPECT_EQ(load_sync_state(tmp.data()).server_url, service.base_url());
}

// ---- The incremental pass -------------------------------------------------------

class IncrementalPass : public UploadPasses {
protected:
    // A first successful pass over h-old, h-kept, w-kept (3) and w-old.
    void sync_first() {
        AppConfig first = test::signed_in();
        first.history.records = {history("h-kept"), history("h-old")};
        first.dictionary.words = {word("w-kept", 3), word("w-old", 1)};
        ASSERT_EQ(display(incremental(first)), "4");
    }
};

TEST_F(IncrementalPass, NewChangedAndGoneEntriesGoInTheirOrder) {
    sync_first();
    AppConfig config = test::signed_in();
    config.history.records = {history("h-new2"), history("h-new1"), history("h-kept")};
    config.dictionary.words = {word("w-kept", 4)};

    log::ScopedCapture capture;
    EXPECT_EQ(display(incremental(config)), "5");
    EXPECT_EQ(sent(service).back(),
              "POST /v1/data/upload: HistoryRecord/h-new2 HistoryRecord/h-new1 HistoryDelete/h-old "
              "DictionaryWord/w-kept DictionaryDelete/w-old");
    const std::vector<DataRecord> expected = {history_record_envelope(config.history.records[0]),
                                              history_record_envelope(config.history.records[1]),
                                              HistoryDelete{"h-old"}, dictionary_word_envelope(config.dictionary.words[0]),
                                              DictionaryDelete{"w-old"}};
    EXPECT_EQ(service.requests().back().body, upload_request_body(expected));
    EXPECT_EQ(test::messages(capture, log::Level::Info),
              std::vector<std::string>{"incremental sync: history_in_config=3, dict_in_config=1, synced_history=2, "
                                       "synced_dict=2, new_records=5"});

    const SyncState state = load_sync_state(tmp.data());
    EXPECT_EQ(state.user_id, "user-1");
    EXPECT_EQ(state.server_url, service.base_url());
    EXPECT_EQ(std::set<std::string>(state.history_ids.begin(), state.history_ids.end()),
              (std::set<std::string>{"h-new2", "h-new1", "h-kept"}));
    EXPECT_EQ(state.history_ids.size(), 3u);
    EXPECT_EQ(state.dictionary_ids, std::vector<std::string>{"w-kept"});
    EXPECT_EQ(state.dictionary_frequencies, (std::map<std::string, std::uint32_t>{{"w-kept", 4}}));
}

TEST_F(IncrementalPass, OnlyTheQualityFlagAndTheFrequencyCountAsChanges) {
    struct Row {
        const char* name;
        void (*change)(AppConfig&);
        const char* sent;  // "" for no request
    } rows[] = {
        {"raw text edited", [](AppConfig& c) { c.history.records[0].raw_text = "edited"; }, ""},
        {"description added", [](AppConfig& c) { c.dictionary.words[0].description = "new"; }, ""},
        {"flag switched", [](AppConfig& c) { c.history.records[0].poor_quality = true; },
         "POST /v1/data/upload: HistoryRecord/h-kept"},
        {"frequency 3 to 4", [](AppConfig& c) { c.dictionary.words[0].frequency = 4; },
         "POST /v1/data/upload: DictionaryWord/w-kept"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(tmp.data() / "sync_state.json");
        sync_first();
        AppConfig config = test::signed_in();
        config.history.records = {history("h-kept"), history("h-old")};
        config.dictionary.words = {word("w-kept", 3), word("w-old", 1)};
        row.change(config);
        const auto before = service.requests().size();
        const std::string state = read_file(tmp.data() / "sync_state.json");
        EXPECT_EQ(display(incremental(config)), *row.sent ? "1" : "0");
        if (*row.sent) {
            EXPECT_EQ(sent(service).back(), row.sent);
        } else {
            EXPECT_EQ(service.requests().size(), before);
            EXPECT_EQ(read_file(tmp.data() / "sync_state.json"), state);
        }
    }
}

TEST_F(IncrementalPass, ARefusedUploadNamesStatusAndBodyAndKeepsTheState) {
    sync_first();
    const std::string before = read_file(tmp.data() / "sync_state.json");
    AppConfig config = test::signed_in();
    config.history.records = {history("h-new")};
    service.push(FakeUploadService::Reply::json(500, "abcd"));
    EXPECT_EQ(display(incremental(config)), "Polish error: incremental sync 500 Internal Server Error: abcd");
    EXPECT_EQ(read_file(tmp.data() / "sync_state.json"), before);
}

TEST_F(IncrementalPass, AHistoryLongerThanTheServerTakesGoesUpInBatchesEachStoredOnceItWentUp) {
    sync_first();
    AppConfig config = test::signed_in();
    for (int i = 1; i <= 150; ++i) {
        config.history.records.push_back(history("h" + std::to_string(i)));
        config.history.records.back().raw_text = std::string(5000, 'x');
    }
    config.history.records.push_back(history("h-kept"));
    config.dictionary.words = {word("w-kept", 4)};
    service.set_body_limit(kUploadBatchBytes + 64 * 1024);
    service.push(FakeUploadService::Reply::json(200, "{}"));
    service.push(FakeUploadService::Reply::json(503, "busy"));
    const auto before = service.requests().size();
    EXPECT_EQ(display(incremental(config)), "Polish error: incremental sync 503 Service Unavailable: busy");
    ASSERT_EQ(service.requests().size(), before + 2);
    const auto first = FakeUploadService::record_ids(service.requests()[before]);
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size(), 150u);
    // What went up is stored; what did not (the rest, the deletions) is still due.
    SyncState state = load_sync_state(tmp.data());
    std::vector<std::string> held = {"h-kept", "h-old"};
    held.insert(held.end(), first.begin(), first.end());
    EXPECT_EQ(state.history_ids, held);
    EXPECT_EQ(state.dictionary_ids, (std::vector<std::string>{"w-kept", "w-old"}));

    EXPECT_EQ(display(incremental(config)), std::to_string(150 - first.size() + 3));
    std::vector<std::string> rest;
    for (std::size_t i = before + 2; i < service.requests().size(); ++i) {
        for (auto& type : FakeUploadService::record_types(service.requests()[i])) rest.push_back(type);
    }
    EXPECT_EQ(rest.size(), 150 - first.size() + 3) << "the rest, h-old's and w-old's deletions and w-kept";
    state = load_sync_state(tmp.data());
    EXPECT_EQ(state.history_ids.size(), 151u);
    EXPECT_EQ(state.dictionary_ids, std::vector<std::string>{"w-kept"});
    EXPECT_EQ(state.dictionary_frequencies, (std::map<std::string, std::uint32_t>{{"w-kept", 4}}));
}

TEST_F(IncrementalPass, AnotherUserOrAddressSendsEverythingAndNoDeletion) {
    for (const bool other_user : {true, false}) {
        SCOPED_TRACE(other_user ? "another user" : "another address");
        sync_first();
        FakeUploadService elsewhere{kToken, "/elsewhere"};
        AppConfig config = test::signed_in(other_user ? "user-2" : "user-1");
        config.history.records = {history("h-kept")};
        config.dictionary.words = {word("w-kept", 3)};
        const std::string base = other_user ? service.base_url() : elsewhere.base_url();
        EXPECT_EQ(display(incremental(config, base)), "2");
        auto& target = other_user ? service : elsewhere;
        EXPECT_EQ(sent(target).back(), "POST " + std::string(other_user ? "" : "/elsewhere") +
                                           "/v1/data/upload: HistoryRecord/h-kept DictionaryWord/w-kept");
        const SyncState state = load_sync_state(tmp.data());
        EXPECT_EQ(state.user_id, other_user ? "user-2" : "user-1");
        EXPECT_EQ(state.server_url, base);
    }
}

TEST_F(IncrementalPass, AUserIdIsRequiredBeforeAnythingIsRead) {
    AppConfig no_user = default_app_config();
    no_user.history.records = {history("h1")};
    AppConfig empty_sub = test::signed_in("");
    empty_sub.history.records = {history("h1")};
    write_file(tmp.data() / "sync_state.json", "{}");
    for (const AppConfig* c : {&no_user, &empty_sub}) {
        log::ScopedCapture capture;
        EXPECT_EQ(display(incremental(*c)), "Auth error: History sync requires a user ID");
        EXPECT_TRUE(test::messages(capture, log::Level::Info).empty());
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(IncrementalPass, NothingNewWritesNoStateNotEvenAFreshOne) {
    sync_first();
    const std::string before = read_file(tmp.data() / "sync_state.json");
    AppConfig same = test::signed_in();
    same.history.records = {history("h-kept"), history("h-old")};
    same.dictionary.words = {word("w-kept", 3), word("w-old", 1)};
    EXPECT_EQ(display(incremental(same)), "0");
    AppConfig empty_other = test::signed_in("user-2");
    EXPECT_EQ(display(incremental(empty_other)), "0") << "a fresh state with nothing to send";
    EXPECT_EQ(read_file(tmp.data() / "sync_state.json"), before);
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace talvo::data_collector
