#include "data_collector/commands.hpp"

#include <gtest/gtest.h>

#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/writer/envelope.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"

namespace talvo::data_collector {
namespace {

using test::write_file;
namespace fs = std::filesystem;

constexpr const char* kZeros = R"({"totalSessions":0,"totalJudgeSamples":0,"totalCorrections":0})";

std::string answer(const CommandAnswer& a) { return (a.ok ? "ok " : "error ") + a.text; }

TEST(CollectedDataCommands, AnEmptyFolderExportsNothingCountsZerosAndClears) {
    test::TempDir tmp;
    EXPECT_EQ(answer(export_collected_data(tmp.data())), "ok []");
    EXPECT_EQ(answer(get_collection_stats(tmp.data())), std::string("ok ") + kZeros);
    EXPECT_EQ(answer(clear_collected_data(tmp.data())), "ok null");
}

TEST(CollectedDataCommands, ExportInFileOrderCountAndClear) {
    test::TempDir tmp;
    const auto s1 = test::session("s1"), s2 = test::session("s2");
    const auto j = test::judge_sample("j1", {"w"});
    const auto c = test::correction("c1", {"w"});
    ASSERT_TRUE(append_correction(tmp.data(), c));
    ASSERT_TRUE(append_judge_sample(tmp.data(), j));
    ASSERT_TRUE(append_session(tmp.data(), s1));
    ASSERT_TRUE(append_session(tmp.data(), s2));
    ASSERT_TRUE(append_jsonl(tmp.data(), kCorrectionsFile, "{\"id\":\"half a record\""));
    write_file(tmp.data() / "latency.jsonl", "{\"id\":\"l1\"}\n");

    const std::vector<DataRecord> expected = {s1, s2, j, c};
    EXPECT_EQ(answer(export_collected_data(tmp.data())), "ok " + serialize_data_records(expected));
    EXPECT_EQ(answer(get_collection_stats(tmp.data())),
              R"(ok {"totalSessions":2,"totalJudgeSamples":1,"totalCorrections":1})");

    EXPECT_EQ(answer(clear_collected_data(tmp.data())), "ok null");
    EXPECT_FALSE(fs::exists(tmp.data() / "latency.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.data()));
    EXPECT_EQ(answer(get_collection_stats(tmp.data())), std::string("ok ") + kZeros);
    EXPECT_EQ(answer(export_collected_data(tmp.data())), "ok []");
}

TEST(CollectedDataCommands, AnUnreadableFileFailsTheExportAndTheCount) {
    test::TempDir tmp;
    ASSERT_TRUE(append_session(tmp.data(), test::session("s1")));
    write_file(tmp.data() / "judge_samples.jsonl", "\xc3\x28\n");
    ASSERT_TRUE(append_correction(tmp.data(), test::correction("c1", {"w"})));
    const std::string error = "error read judge_samples.jsonl: stream did not contain valid UTF-8";
    EXPECT_EQ(answer(export_collected_data(tmp.data())), error);
    EXPECT_EQ(answer(get_collection_stats(tmp.data())), error);
}

// The counters of the files a clear could not delete stay, so the next
// upload does not send their records again; those of deleted files are zero.
TEST(CollectedDataCommands, AClearResetsOnlyTheCountersOfTheFilesItDeleted) {
    struct Row {
        const char* failing;  // made a folder, which cannot be unlinked; nullptr: none
        UploadOffsets after;
        const char* answer;
    };
    const Row rows[] = {
        {nullptr, {0, 0, 0}, "ok null"},
        {"sessions.jsonl", {3, 2, 2}, "error remove sessions.jsonl: Is a directory (os error 21)"},
        {"judge_samples.jsonl", {0, 2, 2}, "error remove judge_samples.jsonl: Is a directory (os error 21)"},
        {"corrections.jsonl", {0, 0, 2}, "error remove corrections.jsonl: Is a directory (os error 21)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing ? row.failing : "none");
        test::TempDir tmp;
        for (const char* file : {"sessions.jsonl", "judge_samples.jsonl", "corrections.jsonl"}) {
            if (row.failing && std::string_view(file) == row.failing) write_file(tmp.data() / file / "inside", "x");
            else write_file(tmp.data() / file, "{}\n");
        }
        ASSERT_TRUE(save_upload_offsets(tmp.data(), UploadOffsets{3, 2, 2}));
        EXPECT_EQ(answer(clear_collected_data(tmp.data())), row.answer);
        EXPECT_EQ(load_upload_offsets(tmp.data()), row.after);
    }
}

}  // namespace
}  // namespace talvo::data_collector
