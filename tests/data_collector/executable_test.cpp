// The collected-data commands in the real talvo executable, called as a
// window calls them over the browser bridge, on a data folder prepared
// beforehand.

#include <gtest/gtest.h>

#include "data_collector/writer/envelope.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo::data_collector {
namespace {

namespace fs = std::filesystem;
using talvo::test::BridgedTalvo;
using talvo::test::bridge_call;

TEST(CollectedDataExecutable, ExportsCountsAndClearsThroughTheBridge) {
    test::TempDir tmp;
    const fs::path home = tmp.root();
    const fs::path data = home / "data" / "com.talvo.app" / "data";
    const auto s1 = test::session("s1"), s2 = test::session("s2");
    const auto j = test::judge_sample("j1", {"世界"});
    ASSERT_TRUE(append_session(data, s1));
    ASSERT_TRUE(append_session(data, s2));
    ASSERT_TRUE(append_judge_sample(data, j));
    test::write_file(data / "latency.jsonl", "{}\n");

    BridgedTalvo talvo(TALVO_EXECUTABLE, home);
    ASSERT_TRUE(talvo.started()) << test::read_file(home / "stderr");
    talvo::test::BridgeClient page;
    ASSERT_EQ(page.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);

    // The readiness gate the front end uses.
    int id = 0;
    ASSERT_TRUE(talvo::test::wait_until_ready(page, id));

    const std::vector<DataRecord> records = {s1, s2, j};
    const json::Value exported = bridge_call(page, ++id, "export_collected_data");
    ASSERT_TRUE(exported.value("ok", false)) << exported.dump();
    EXPECT_EQ(exported["value"], *json::parse_value(serialize_data_records(records)));

    json::Value stats = bridge_call(page, ++id, "get_collection_stats");
    EXPECT_EQ(stats["value"], *json::parse_value(R"({"totalSessions":2,"totalJudgeSamples":1,"totalCorrections":0})"))
        << stats.dump();

    const json::Value cleared = bridge_call(page, ++id, "clear_collected_data");
    EXPECT_TRUE(cleared.value("ok", false)) << cleared.dump();
    EXPECT_TRUE(cleared["value"].is_null()) << cleared.dump();
    EXPECT_FALSE(fs::exists(data / "sessions.jsonl"));
    EXPECT_FALSE(fs::exists(data / "latency.jsonl"));

    stats = bridge_call(page, ++id, "get_collection_stats");
    EXPECT_EQ(stats["value"], *json::parse_value(R"({"totalSessions":0,"totalJudgeSamples":0,"totalCorrections":0})"))
        << stats.dump();

    EXPECT_EQ(talvo.stop(), 0);
}

}  // namespace
}  // namespace talvo::data_collector
