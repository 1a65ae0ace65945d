// A history change a window made just before the quit is in the settings
// file once the real executable has ended: its save, which follows the
// change's answer, is waited for. The history is large, so the save is still
// under way when the quit comes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/app_config.hpp"
#include "config/history.hpp"
#include "config/json_value.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

HistoryRecord dictation(std::string id) {
    HistoryRecord r;
    r.id = std::move(id);
    r.created_at = "2024-06-10T08:00:00.000Z";
    r.raw_text = "今天下午三点在三楼会议室开会，讨论第二季度的预算和招聘计划，请大家提前准备材料。";
    r.polished_text = r.raw_text;
    r.injected_text = r.raw_text;
    r.duration_seconds = 6.5;
    return r;
}

TEST(QuitSaves, ARecordAddedRightBeforeTheQuitIsInTheSettingsFileAfterTheEnd) {
    test::TempHome home{"talvo-quit-saves"};
    AppConfig config = default_app_config();
    config.general.onboarding_completed = true;
    for (int i = 0; i < 20'000; ++i) config.history.records.push_back(dictation("1718006400000-" + std::to_string(i)));
    fs::create_directories(home.config().parent_path());
    std::ofstream(home.config()) << write_app_config_pretty(config);

    test::BridgedTalvo talvo(TALVO_EXECUTABLE, home.path());
    ASSERT_TRUE(talvo.started()) << test::read_text(home.path() / "stderr");
    test::BridgeClient pill, main;
    int id = 0;
    ASSERT_EQ(pill.open(talvo.port(), talvo.ipc("floating")), 101);
    ASSERT_EQ(main.open(talvo.port(), talvo.ipc("main"), talvo.origin()), 101);
    ASSERT_TRUE(test::wait_until_ready(pill, id));

    const auto added = test::bridge_call(pill, ++id, "add_history_record",
                                         json::to_compact(Value{{"record", history_record_to_value(dictation("last"))}}));
    ASSERT_TRUE(added.value("ok", false)) << json::to_compact(added);
    main.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"app_exit","args":{}})");
    const auto status = talvo.wait_exit(30s);
    ASSERT_TRUE(status) << "talvo did not end";
    EXPECT_EQ(*status, 0);

    auto saved = parse_app_config(test::read_text(home.config()));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->history.records.size(), 20'001u);
    EXPECT_EQ(saved->history.records.front().id, "last");
}

}  // namespace
}  // namespace talvo
