// The collected-data commands through the dispatcher: the state's data
// folder, the blocking pool, the answers as JSON values.

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "data_collector/writer/record_store.hpp"
#include "fixtures.hpp"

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

}  // namespace
}  // namespace talvo::lib
