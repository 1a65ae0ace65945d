#include "data_collector/commands.hpp"

#include <gtest/gtest.h>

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

TEST(CollectedDataCommands, AFailedClearAnswersItsText) {
    test::TempDir tmp;
    write_file(tmp.data() / "corrections.jsonl" / "inside", "x");
    EXPECT_EQ(answer(clear_collected_data(tmp.data())), "error remove corrections.jsonl: Is a directory (os error 21)");
}

}  // namespace
}  // namespace talvo::data_collector
