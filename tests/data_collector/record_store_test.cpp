#include "data_collector/writer/record_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/logging.hpp"
#include "fixtures.hpp"

extern char** environ;

namespace talvo::data_collector {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

std::vector<std::string> ids_of(const auto& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

std::vector<std::string> warnings(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.level == log::Level::Warn) out.push_back(r.target + " " + r.message);
    return out;
}

// ---- Appending ----------------------------------------------------------------

TEST(RecordStore, TheFirstAppendCreatesTheFolderAndAPrivateFile) {
    test::TempDir tmp;
    const fs::path dir = tmp.root() / "app" / "data";
    ASSERT_TRUE(append_session(dir, test::session("s1")));
    ASSERT_TRUE(append_judge_sample(dir, test::judge_sample("j1", {"w"})));
    ASSERT_TRUE(append_correction(dir, test::correction("c1", {"w"})));
    ASSERT_TRUE(append_session(dir, test::session("s2")));

    EXPECT_EQ(read_file(dir / "sessions.jsonl"), serialize_session_record(test::session("s1")) + "\n" +
                                                      serialize_session_record(test::session("s2")) + "\n");
    EXPECT_EQ(read_file(dir / "judge_samples.jsonl"), serialize_judge_sample(test::judge_sample("j1", {"w"})) + "\n");
    EXPECT_EQ(read_file(dir / "corrections.jsonl"), serialize_correction_pair(test::correction("c1", {"w"})) + "\n");
    for (const char* f : {"sessions.jsonl", "judge_samples.jsonl", "corrections.jsonl"})
        EXPECT_EQ(test::mode_of(dir / f), 0600u) << f;
}

TEST(RecordStore, AnAppendNeverJoinsALastLineLeftWithoutItsEnd) {
    test::TempDir tmp;
    const std::string first = serialize_session_record(test::session("s1"));
    write_file(tmp.data() / "sessions.jsonl", first);
    ASSERT_TRUE(append_session(tmp.data(), test::session("s2")));
    EXPECT_EQ(read_file(tmp.data() / "sessions.jsonl"),
              first + "\n" + serialize_session_record(test::session("s2")) + "\n");
    EXPECT_EQ(ids_of(read_sessions(tmp.data()).records), (std::vector<std::string>{"s1", "s2"}));
}

TEST(RecordStore, AppendFailuresNameTheFileOnly) {
    test::TempDir tmp;
    write_file(tmp.root() / "plain", "x");
    auto r = append_jsonl(tmp.root() / "plain" / "data", "sessions.jsonl", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create data dir: Not a directory (os error 20)");

    fs::create_directories(tmp.data() / "sessions.jsonl");
    r = append_session(tmp.data(), test::session("s1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open sessions.jsonl: Is a directory (os error 21)");
}

// ---- Reading ------------------------------------------------------------------

TEST(RecordStore, ReadersTakeCrlfBlankLinesAndAnUnterminatedLastRecord) {
    test::TempDir tmp;
    const std::string s1 = serialize_session_record(test::session("s1"));
    const std::string s2 = serialize_session_record(test::session("s2"));
    const std::string text = s1 + "\r\n" + "\u3000 \t\u3000\r\n" + "\n" + "{\"id\":\"broken\"\r\n" + "  \t" + s2;
    write_file(tmp.data() / "sessions.jsonl", text);
    log::ScopedCapture capture;
    auto r = read_sessions(tmp.data());
    ASSERT_TRUE(r) << *r.error;
    EXPECT_EQ(ids_of(r.records), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(warnings(capture),
              (std::vector<std::string>{"talvo_lib::data_collector::writer skip malformed line in sessions.jsonl: "
                                        "EOF while parsing an object at line 1 column 14"}));
    EXPECT_EQ(read_file(tmp.data() / "sessions.jsonl"), text) << "the file is unchanged";
}

TEST(RecordStore, ARecordLineMayHaveSpacesAroundItButNoOtherWhiteSpace) {
    test::TempDir tmp;
    const std::string c = serialize_correction_pair(test::correction("c1", {"w"}));
    write_file(tmp.data() / "corrections.jsonl", " \t" + c + " \t\n" + c + "\u3000\n");
    log::ScopedCapture capture;
    auto r = read_corrections(tmp.data());
    EXPECT_EQ(ids_of(r.records), (std::vector<std::string>{"c1"}));
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_NE(warnings(capture)[0].find("skip malformed line in corrections.jsonl: trailing characters"),
              std::string::npos);
}

TEST(RecordStore, AFileThatIsNotUtf8FailsAsAWhole) {
    test::TempDir tmp;
    const std::string s1 = serialize_session_record(test::session("s1"));
    write_file(tmp.data() / "sessions.jsonl", s1 + "\n" + s1 + "\n{\"id\":\"\xff\"}\n");
    auto r = read_sessions(tmp.data());
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error, "read sessions.jsonl: stream did not contain valid UTF-8");
    EXPECT_TRUE(r.records.empty());

    fs::create_directories(tmp.data() / "judge_samples.jsonl");
    auto j = read_judge_samples(tmp.data());
    ASSERT_FALSE(j);
    EXPECT_EQ(*j.error, "read judge_samples.jsonl: Is a directory (os error 21)");
}

TEST(RecordStore, NothingThereIsNoError) {
    test::TempDir tmp;
    EXPECT_TRUE(read_sessions(tmp.data()).records.empty());
    EXPECT_TRUE(read_judge_samples(tmp.data()));
    EXPECT_TRUE(read_corrections(tmp.data()));
    EXPECT_TRUE(clear_collected_files(tmp.data()));
    EXPECT_TRUE(mark_undo(tmp.data(), {"w"}));
    EXPECT_FALSE(fs::exists(tmp.data()));
}

// ---- Clearing -----------------------------------------------------------------

TEST(RecordStore, TheClearDeletesTheRecordFilesAndLeftoversOfRewrites) {
    test::TempDir tmp;
    ASSERT_TRUE(read_sessions(tmp.data()));  // the folder's lock was held once already
    for (const char* f : {"sessions.jsonl", "judge_samples.jsonl", "corrections.jsonl", "latency.jsonl",
                          "upload_offsets.json", "sync_state.json", "notes.txt", ".judge_samples.jsonl.0b1c.tmp",
                          ".notes.txt.0b1c.tmp", "judge_samples.jsonl.tmp"})
        write_file(tmp.data() / f, "x\n");
    ASSERT_TRUE(clear_collected_files(tmp.data()));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.data())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"upload_offsets.json", "sync_state.json", "notes.txt",
                                           ".notes.txt.0b1c.tmp", "judge_samples.jsonl.tmp"}));
}

TEST(RecordStore, TheClearStopsAtTheFirstFileItCannotDelete) {
    test::TempDir tmp;
    for (const char* f : {"sessions.jsonl", "corrections.jsonl", "latency.jsonl", "upload_offsets.json"})
        write_file(tmp.data() / f, "x\n");
    // A folder cannot be unlinked, not even by root.
    write_file(tmp.data() / "judge_samples.jsonl" / "inside", "x");
    auto r = clear_collected_files(tmp.data());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "remove judge_samples.jsonl: Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(tmp.data() / "upload_offsets.json"));
    EXPECT_FALSE(fs::exists(tmp.data() / "sessions.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.data() / "judge_samples.jsonl" / "inside"));
    EXPECT_TRUE(fs::exists(tmp.data() / "corrections.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.data() / "latency.jsonl"));
}

// ---- Marking a judge sample as undone -------------------------------------------

class MarkUndo : public ::testing::Test {
protected:
    // Two samples with the same words (a and c), another (b), a malformed
    // line and a blank one, with CRLF line ends and no final line end.
    void SetUp() override {
        a = test::judge_sample("a", {"x", "y"});
        b = test::judge_sample("b", {"z"});
        c = test::judge_sample("c", {"y", "x"});
        original = serialize_judge_sample(a) + "\r\n" + serialize_judge_sample(b) + "\r\n" + "{broken\n" + "\r\n" +
                   serialize_judge_sample(c) + "\r\n" + "  \n" + "{\"trailing\":1}";
        write_file(file(), original);
    }
    fs::path file() const { return tmp.data() / "judge_samples.jsonl"; }

    test::TempDir tmp;
    JudgeSample a, b, c;
    std::string original;
};

TEST_F(MarkUndo, OnlyTheLaterOfTwoEqualSamplesIsMarkedAndOtherLinesKeepTheirBytes) {
    JudgeSample marked = c;
    marked.user_undone = true;
    const std::string expected = serialize_judge_sample(a) + "\n" + serialize_judge_sample(b) + "\n" + "{broken\n" +
                                 "\n" + serialize_judge_sample(marked) + "\n" + "  \n" + "{\"trailing\":1}\n";
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"x", "y"}, {"y", "x"}, {"x", "y", "x", "y"}}) {
        ASSERT_TRUE(mark_undo(tmp.data(), words));
        EXPECT_EQ(read_file(file()), expected) << words.size();
        EXPECT_EQ(test::mode_of(file()), 0600u);
    }
    const auto samples = read_judge_samples(tmp.data()).records;
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_FALSE(samples[0].user_undone);
    EXPECT_FALSE(samples[1].user_undone);
    EXPECT_TRUE(samples[2].user_undone);
}

TEST_F(MarkUndo, WordsThatMatchNoSampleWriteNothing) {
    const ino_t before = test::inode_of(file());
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"x"}, {"x", "y", "w"}, {"X", "Y"}, {"z", "x", "y"}}) {
        EXPECT_TRUE(mark_undo(tmp.data(), words)) << words.size();
    }
    EXPECT_EQ(read_file(file()), original);
    EXPECT_EQ(test::inode_of(file()), before) << "the file was replaced";

    write_file(file(), "");
    EXPECT_TRUE(mark_undo(tmp.data(), {"x", "y"}));
    EXPECT_EQ(read_file(file()), "");
}

TEST_F(MarkUndo, AFileItCannotReadIsAnError) {
    write_file(file(), serialize_judge_sample(a) + "\n\xfe\n");
    auto r = mark_undo(tmp.data(), {"x", "y"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read judge_samples for undo: stream did not contain valid UTF-8");
}

TEST_F(MarkUndo, AFolderItCannotWriteIntoIsAnErrorAndTheFileStaysWhole) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    fs::permissions(tmp.data(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = mark_undo(tmp.data(), {"x", "y"});
    fs::permissions(tmp.data(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write judge_samples undo: Permission denied (os error 13)");
    EXPECT_EQ(read_file(file()), original);
}

// ---- Writers at the same time -------------------------------------------------

TEST(RecordStoreConcurrency, AppendsDuringMarkUndoLoseAndSplitNoLine) {
    test::TempDir tmp;
    ASSERT_TRUE(append_judge_sample(tmp.data(), test::judge_sample("seed", {"seed"})));
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::atomic<bool> appending{true};
    std::atomic<int> marks{0};
    std::thread marker([&] {
        while (appending) {
            EXPECT_TRUE(mark_undo(tmp.data(), {"seed"}));
            ++marks;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                JudgeSample s = test::judge_sample(id, {id});
                s.edit_snapshots.assign(3, std::string(2000, 'e'));  // long lines
                EXPECT_TRUE(append_judge_sample(tmp.data(), s));
                EXPECT_TRUE(append_session(tmp.data(), test::session(id)));
            }
        });
    }
    for (auto& w : writers) w.join();
    appending = false;
    marker.join();
    EXPECT_GT(marks.load(), 0);

    log::ScopedCapture capture;
    const auto samples = read_judge_samples(tmp.data()).records;
    const auto sessions = read_sessions(tmp.data()).records;
    EXPECT_TRUE(warnings(capture).empty()) << warnings(capture)[0];
    ASSERT_EQ(samples.size(), 1u + kThreads * kEach);
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(samples[0].id, "seed");
    EXPECT_TRUE(samples[0].user_undone);
    std::set<std::string> ids;
    for (const auto& s : samples) ids.insert(s.id);
    EXPECT_EQ(ids.size(), samples.size());
}

TEST(RecordStoreConcurrency, AFolderSpelledTwoWaysSharesOneLock) {
    test::TempDir tmp;
    fs::create_directories(tmp.data());
    std::optional<DataDirLock> held(std::in_place, tmp.data());
    std::atomic<bool> appended{false};
    std::thread other([&] {
        EXPECT_TRUE(append_session(tmp.root() / "." / "data" / "", test::session("s1")));
        appended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load()) << "the append did not wait for the lock";
    EXPECT_TRUE(read_sessions(*held).records.empty());
    held.reset();
    other.join();
    EXPECT_TRUE(appended.load());
}

// 5000 judge samples, enough that a rewrite takes a while.
std::string many_judge_samples() {
    std::string lines;
    for (int i = 0; i < 5000; ++i)
        lines += serialize_judge_sample(test::judge_sample("s" + std::to_string(i), {"w" + std::to_string(i)})) + "\n";
    return lines;
}

// A child that marks the sample of "undo-me" in `dir` again and again.
pid_t start_marking(const fs::path& dir) {
    std::string exe = MARK_UNDO_LOOP;
    std::string folder = dir.string();
    std::string word = "undo-me";
    char* argv[] = {exe.data(), folder.data(), word.data(), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

std::vector<std::string> rewrite_leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".judge_samples.jsonl.") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

// A mark killed between writing its temporary file and the rename leaves
// that file behind; the next hold of the folder's lock removes it.
TEST(RecordStoreConcurrency, AMarkKilledBeforeItsRenameLeavesNoFileForGood) {
    test::TempDir tmp;
    write_file(tmp.data() / "judge_samples.jsonl",
               many_judge_samples() + serialize_judge_sample(test::judge_sample("target", {"undo-me"})) + "\n");

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rewrite_leftovers(tmp.data()).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no child was ever caught before its rename";
        const pid_t pid = start_marking(tmp.data());
        ASSERT_GT(pid, 0);
        // Killed the moment its temporary file shows; the rename may still win.
        int status = 0;
        bool ended = false;
        while (rewrite_leftovers(tmp.data()).empty() && std::chrono::steady_clock::now() < limit) {
            if ((ended = ::waitpid(pid, &status, WNOHANG) == pid)) break;
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_FALSE(ended) << "the child ended on its own: " << status;
    }

    EXPECT_EQ(read_judge_samples(tmp.data()).records.size(), 5001u);
    EXPECT_EQ(rewrite_leftovers(tmp.data()), std::vector<std::string>{});
}

// A child marks in a loop and is killed at random moments: the file is always
// whole, either as it was or as marked.
TEST(RecordStoreConcurrency, KillingAChildThatMarksNeverTruncatesTheFile) {
    test::TempDir tmp;
    const std::string older = many_judge_samples();
    JudgeSample target = test::judge_sample("target", {"undo-me"});
    const std::string original = older + serialize_judge_sample(target) + "\n";
    target.user_undone = true;
    const std::string marked = older + serialize_judge_sample(target) + "\n";
    write_file(tmp.data() / "judge_samples.jsonl", original);

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> delay_us(0, 150000);
    int whole_marked = 0;
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = start_marking(tmp.data());
        ASSERT_GT(pid, 0);
        if (round == 0) {
            // However busy the machine, one child finishes a mark before it
            // is killed, so a real mark is among what the rounds see.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (read_file(tmp.data() / "judge_samples.jsonl") != marked && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
        const std::string now = read_file(tmp.data() / "judge_samples.jsonl");
        ASSERT_TRUE(now == original || now == marked) << "round " << round << ": " << now.size() << " bytes";
        whole_marked += now == marked;
    }
    EXPECT_GT(whole_marked, 0) << "no child ever finished a mark";
}

}  // namespace
}  // namespace talvo::data_collector
