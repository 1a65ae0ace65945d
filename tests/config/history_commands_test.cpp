#include "config/history_commands.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/deferred_save.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "support/fake_settings_host.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class HistoryCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("talvo-history-" + std::to_string(::getpid()) +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        host_ = std::make_shared<test::FakeSettingsHost>(dir_);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_deferred_saves(kSaveLimit));
        fs::remove_all(dir_);
    }
    static constexpr std::chrono::seconds kSaveLimit{20};

    static HistoryRecord record(std::string id, std::string raw = "你好", std::optional<double> seconds = std::nullopt) {
        HistoryRecord r;
        r.id = std::move(id);
        r.created_at = "2024-06-10T08:00:00.000Z";
        r.raw_text = raw;
        r.injected_text = raw;
        r.duration_seconds = seconds;
        return r;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> stored_ids() {
        std::vector<std::string> ids;
        for (const auto& r : host_->live.history.records) ids.push_back(r.id);
        return ids;
    }

    fs::path dir_;
    std::shared_ptr<test::FakeSettingsHost> host_;
};

// Two windows at once, each adding its records and deleting some of its
// own by id: every record added and not deleted is there, in the order it
// was added, no deleted one came back, and the file holds what runs.
TEST_F(HistoryCommandsTest, TwoWindowsAddingAndDeletingByIdAtOnceLoseNothingAndBringNothingBack) {
    constexpr int kEach = 150;
    auto window = [&](const std::string& name) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(add_history_record(host_, record(name + std::to_string(i))).ok);
            if (i % 3 == 2) ASSERT_EQ(remove_history_records(host_, {name + std::to_string(i - 1)}).text, "1");
        }
    };
    std::thread a(window, "a");
    std::thread b(window, "b");
    a.join();
    b.join();

    std::set<std::string> want;
    for (const char* name : {"a", "b"}) {
        for (int i = 0; i < kEach; ++i) {
            if (i % 3 != 1) want.insert(name + std::to_string(i));
        }
    }
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    const auto ids = stored_ids();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want);
    EXPECT_EQ(ids.size(), want.size());
    // Newest first within each window.
    for (const char* name : {"a", "b"}) {
        int last = kEach;
        for (const auto& id : ids) {
            if (id[0] != name[0]) continue;
            const int n = std::stoi(id.substr(1));
            EXPECT_LT(n, last);
            last = n;
        }
    }
    auto saved = parse_app_config(read(config_path(dir_)));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->history, host_->live.history);
    EXPECT_EQ(host_->live.stats.total_chars_raw, 2u * kEach * 2);
}

// A whole-list write over a stale read still fails as it did: a record
// added by id after that read is never undone by the list written back.
TEST_F(HistoryCommandsTest, AWholeListWrittenOverAReadOlderThanAnAddedRecordIsRefused) {
    ASSERT_TRUE(add_history_record(host_, record("old")).ok);
    const std::string read_list = R"({"history":{"records":[{"id":"old","createdAt":"2024-06-10T08:00:00.000Z",)"
                                  R"("recordType":"transcription","rawText":"你好","polishedText":null,)"
                                  R"("injectedText":"你好","chatTurns":[],"poorQuality":false}]}})";
    ASSERT_TRUE(add_history_record(host_, record("new")).ok);
    const auto expected = json::parse_value(read_list).value();
    auto a = update_config(*host_, *json::parse_value(R"({"history":{"records":[]}})"), &expected);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, kChangedSinceRead);
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"new", "old"}));
}

TEST_F(HistoryCommandsTest, ARecordAddsItsLengthAndDurationAndReplacesTheStoredOneOfItsIdKeepingItsMark) {
    host_->live.stats.total_chars_raw = 10;
    host_->live.stats.total_dictation_seconds = 1.5;
    host_->live.stats.total_sessions = 7;
    ASSERT_TRUE(add_history_record(host_, record("d", "a😀你", 2.0)).ok);
    EXPECT_EQ(host_->live.stats.total_chars_raw, 10u + 4u);  // a, a surrogate pair, 你
    EXPECT_DOUBLE_EQ(host_->live.stats.total_dictation_seconds, 3.5);
    EXPECT_EQ(host_->live.stats.total_sessions, 7u);

    // A chat's record after its second turn: one record, first, all turns.
    auto chat = record("c", "第一问");
    chat.record_type = RecordType::Chat;
    chat.chat_turns = {{"user", "第一问"}, {"assistant", "答一"}};
    ASSERT_TRUE(add_history_record(host_, chat).ok);
    // Marked in the history page between the turns; the window's record
    // does not know it.
    ASSERT_TRUE(set_history_quality(host_, "c", true).ok);
    ASSERT_TRUE(add_history_record(host_, record("e")).ok);
    chat.raw_text = "第二问";
    chat.chat_turns.push_back({"user", "第二问"});
    chat.chat_turns.push_back({"assistant", "答二"});
    ASSERT_TRUE(add_history_record(host_, chat).ok);
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"c", "e", "d"}));
    EXPECT_EQ(host_->live.history.records[0].chat_turns.size(), 4u);
    EXPECT_TRUE(host_->live.history.records[0].poor_quality) << "the mark was lost";
    EXPECT_EQ(host_->live.stats.total_chars_raw, 14u + 3u + 2u + 3u);
}

TEST_F(HistoryCommandsTest, ChangesAreAnnouncedSavedAndSyncedAndAChangeOfNothingIsNot) {
    host_->live.general.cloud_sync_enabled = true;
    ASSERT_TRUE(add_history_record(host_, record("x")).ok);
    EXPECT_EQ(host_->events.size(), 2u);
    EXPECT_EQ(host_->events.at(0), "config:updated null");
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    EXPECT_EQ(host_->syncs, 1);
    EXPECT_EQ(set_history_quality(host_, "x", true).text, "null");
    EXPECT_TRUE(host_->live.history.records[0].poor_quality);
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    EXPECT_TRUE(parse_app_config(read(config_path(dir_)))->history.records[0].poor_quality);
    EXPECT_EQ(host_->syncs, 2);
    EXPECT_EQ(host_->events.size(), 4u);  // a good save after good ones says nothing more

    host_->events.clear();
    EXPECT_EQ(remove_history_records(host_, {"gone"}).text, "0");
    EXPECT_EQ(set_history_quality(host_, "x", true).text, "null");
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    EXPECT_TRUE(host_->events.empty());
    EXPECT_EQ(host_->syncs, 2);
}

// The change runs and is announced at once; the save that follows fails, is
// noted where the windows read why the settings are unsaved, and announced
// again so they read it; a later good save clears it and says so too.
TEST_F(HistoryCommandsTest, AFailedSaveAfterTheAnswerIsNotedAndAnnouncedAndALaterGoodOneClearsIt) {
    fs::remove_all(dir_);
    std::ofstream(dir_) << "x";
    auto a = add_history_record(host_, record("x"));
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"x"});
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    EXPECT_EQ(get_settings_unsaved(*host_).text, R"x("IO error: Not a directory (os error 20)")x");
    ASSERT_EQ(host_->events.size(), 4u);
    for (std::size_t at : {0u, 2u}) EXPECT_EQ(host_->events.at(at), "config:updated null");
    for (std::size_t at : {1u, 3u}) EXPECT_EQ(host_->events.at(at).rfind("app:status ", 0), 0u);

    fs::remove(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(add_history_record(host_, record("y")).ok);
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    EXPECT_EQ(get_settings_unsaved(*host_).text, "null");
    EXPECT_EQ(host_->events.size(), 8u);
    EXPECT_EQ(host_->events.at(6), "config:updated null");
    EXPECT_EQ(parse_app_config(read(config_path(dir_)))->history, host_->live.history);
}

// A host whose background saves wait at a gate before they take the
// settings lock: what the commands do before any save is seen.
class GatedSaves : public test::FakeSettingsHost {
public:
    using FakeSettingsHost::FakeSettingsHost;
    void with_settings(const std::function<void(AppConfig&)>& f) override {
        if (std::this_thread::get_id() != caller_) {
            std::unique_lock lock(gate_mutex_);
            gate_.wait(lock, [&] { return open_; });
        }
        FakeSettingsHost::with_settings(f);
    }
    void open() {
        std::lock_guard lock(gate_mutex_);
        open_ = true;
        gate_.notify_all();
    }

private:
    std::thread::id caller_ = std::this_thread::get_id();
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool open_ = false;
};

// Each change answers before the file is written, and the saves that follow
// are fewer than the changes when they come while one waits: two at most
// for three, the file holding all three.
TEST_F(HistoryCommandsTest, ChangesAnswerBeforeTheirSaveAndChangesMeanwhileShareOne) {
    auto host = std::make_shared<GatedSaves>(dir_);
    const auto before = history_serialisations();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(add_history_record(host, record(id)).ok);
    EXPECT_EQ(host->events.size(), 6u);
    EXPECT_FALSE(fs::exists(config_path(dir_)));
    host->open();
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    EXPECT_LE(history_serialisations() - before, 2u);
    auto saved = parse_app_config(read(config_path(dir_)));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->history, host->live.history);
    EXPECT_EQ(saved->history.records.size(), 3u);
}

TEST_F(HistoryCommandsTest, TheHistoryIsReadAPageAtATimeAndTheOtherWindowsGetNone) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(add_history_record(host_, record("r" + std::to_string(i))).ok);
    struct Row {
        std::size_t offset, limit;
        std::vector<std::string> ids;
    };
    const Row rows[] = {{0, 2, {"r4", "r3"}}, {3, 10, {"r1", "r0"}}, {5, 2, {}}, {9, 2, {}}};
    for (const auto& row : rows) {
        auto page = json::parse_value(get_history(*host_, row.offset, row.limit).text).value();
        EXPECT_EQ(page["total"], 5);
        std::vector<std::string> ids;
        for (const auto& r : page["records"]) ids.push_back(r["id"]);
        EXPECT_EQ(ids, row.ids) << row.offset;
    }
    EXPECT_EQ(get_history_ids(*host_).text, R"(["r4","r3","r2","r1","r0"])");

    const auto without = json::parse_value(get_config(*host_, false).text).value();
    EXPECT_FALSE(without.contains("history"));
    EXPECT_TRUE(without.contains("stats"));
    const auto updated =
        json::parse_value(update_config(*host_, *json::parse_value(R"({"stats":{"totalCorrections":1}})"), nullptr, false).text)
            .value();
    EXPECT_FALSE(updated.contains("history"));
    EXPECT_EQ(updated["stats"]["totalCorrections"], 1);
    EXPECT_EQ(host_->live.history.records.size(), 5u);
    EXPECT_EQ(json::parse_value(get_config(*host_).text).value()["history"]["records"].size(), 5u);
}

// A save turns the history into JSON once, under the settings lock; the
// check of `expected`, the merge and the answer of a change that does not
// name the history leave it out.
TEST_F(HistoryCommandsTest, EachChangeSerialisesTheHistoryOnce) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_history_record(host_, record("r" + std::to_string(i))).ok);
    const auto expected = json::parse_value(R"({"stats":{"totalCorrections":0}})").value();
    struct Row {
        const char* what;
        std::function<bool()> change;
    };
    const Row rows[] = {
        {"a record", [&] { return add_history_record(host_, record("n")).ok; }},
        {"a deletion", [&] { return remove_history_records(host_, {"n"}).ok; }},
        {"a flag", [&] { return set_history_quality(host_, "r1", true).ok; }},
        {"a counter over `expected`",
         [&] {
             return update_config(*host_, *json::parse_value(R"({"stats":{"totalCorrections":1}})"), &expected, false).ok;
         }},
        {"a word",
         [&] {
             return update_config(*host_, *json::parse_value(R"({"profile":{"bio":"b"}})"), nullptr, false).ok;
         }},
    };
    for (const auto& row : rows) {
        const auto before = history_serialisations();
        ASSERT_TRUE(row.change()) << row.what;
        ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
        EXPECT_EQ(history_serialisations() - before, 1u) << row.what;
    }
    const auto before = history_serialisations();
    (void)get_config(*host_, false);
    EXPECT_EQ(history_serialisations(), before);
}

// A settings file as talvo wrote it before the history had commands of its
// own is read whole, and what is written after a change by id has the same
// form, so the earlier build reads it (its reader is this one).
TEST_F(HistoryCommandsTest, ASettingsFileOfTheEarlierFormIsReadWholeAndWrittenInItsForm) {
    const std::string fixture = read(fs::path(TALVO_FIXTURES) / "config-with-history.json");
    ASSERT_FALSE(fixture.empty());
    std::ofstream(config_path(dir_), std::ios::binary) << fixture;
    CredentialStore secrets(host_->facility);
    auto loaded = load_config(dir_, secrets);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    ASSERT_EQ(loaded->history.records.size(), 3u);
    EXPECT_EQ(loaded->history.records[1].record_type, RecordType::Chat);
    EXPECT_EQ(loaded->history.records[1].chat_turns.size(), 2u);
    EXPECT_TRUE(loaded->history.records[2].poor_quality);
    EXPECT_EQ(write_app_config_pretty(*loaded), fixture);

    host_->live = *loaded;
    ASSERT_TRUE(add_history_record(host_, record("1718006500000-abcdef", "新的", 1.25)).ok);
    ASSERT_TRUE(remove_history_records(host_, {"1718006400002-zzzzzz"}).ok);
    ASSERT_TRUE(wait_for_deferred_saves(kSaveLimit));
    const std::string written = read(config_path(dir_));
    auto reread = parse_app_config(written);
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(*reread, host_->live);
    AppConfig want = *loaded;
    want.history.records.pop_back();
    want.history.records.insert(want.history.records.begin(), record("1718006500000-abcdef", "新的", 1.25));
    want.stats.total_chars_raw += 2;
    want.stats.total_dictation_seconds += 1.25;
    EXPECT_EQ(written, write_app_config_pretty(want));
}

}  // namespace
}  // namespace talvo
