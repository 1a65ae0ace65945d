// A burst of inject_text calls at the real talvo executable, all sent over
// its bridge before any answer is read. The insertions take their turns one
// after another; however many wait for theirs, every call must answer with
// its outcome (here a failure: the bridge has no desktop to type into), and
// the commands that run on the blocking pool must still answer after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/json_value.hpp"
#include "support/bridged_talvo.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using Clock = std::chrono::steady_clock;

// The insertions answer one after another, each in tens of milliseconds
// (the clipboard's write is confirmed and paused after): a burst with no
// answer for this long has hung.
constexpr auto kStallLimit = 30s;
// And one still answering after this long will not make it.
constexpr auto kBurstLimit = 5min;
// How an insertion whose own steps broke down (a job of the blocking pool
// that panicked or was dropped) answers, rather than with its outcome.
constexpr std::string_view kInternalFailure = "insertion failed: ";

// "n of m did not answer: ids a b …" with the first few ids.
std::string unanswered_text(const std::set<int>& ids, std::size_t sent) {
    std::string out = std::to_string(ids.size()) + " of " + std::to_string(sent) + " did not answer: ids";
    int shown = 0;
    for (int id : ids) {
        if (shown++ == 20) return out + " …";
        out += " " + std::to_string(id);
    }
    return out;
}

class InjectionBurst : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        talvo.emplace(TALVO_EXECUTABLE, home.path());
        ASSERT_TRUE(talvo->started()) << read_text(home.path() / "stderr");
        ASSERT_EQ(page.open(talvo->port(), talvo->ipc("main"), talvo->origin()), 101);
        ASSERT_TRUE(test::wait_until_ready(page, id));
    }
    void TearDown() override {
        if (talvo) {
            EXPECT_EQ(talvo->stop(), 0);
        }
    }

    test::TempHome home{"talvo-inject-exe"};
    std::optional<test::BridgedTalvo> talvo;
    test::BridgeClient page;
    int id = 0;
};

TEST_P(InjectionBurst, EveryCallAnswersItsOutcomeAndTheSettingsStillAnswerAfter) {
    const int calls = GetParam();
    std::set<int> unanswered;
    for (int i = 0; i < calls; ++i) {
        const int call = ++id;
        unanswered.insert(call);
        page.send(R"({"id":)" + std::to_string(call) + R"(,"cmd":"inject_text","args":{"text":"burst )" +
                  std::to_string(i) + R"("}})");
    }

    const auto sent_at = Clock::now();
    auto last_answer_at = sent_at;
    std::vector<std::string> not_outcomes;
    std::vector<std::string> internal_failures;
    while (!unanswered.empty()) {
        const auto deadline = std::min(last_answer_at + kStallLimit, sent_at + kBurstLimit);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) break;
        const auto message = page.read(left);
        if (!message) break;
        auto answer = json::parse_value(*message);
        if (!answer || !answer->is_object() || !unanswered.erase(answer->value("id", -1))) continue;  // an event
        last_answer_at = Clock::now();
        const auto& outcome = (*answer)["value"];
        if (!answer->value("ok", false) || !outcome.is_object() || !outcome["success"].is_boolean()) {
            not_outcomes.push_back(*message);
        } else if (outcome.contains("error") && outcome["error"].is_string() &&
                   outcome["error"].get<std::string>().rfind(kInternalFailure, 0) == 0) {
            internal_failures.push_back(*message);
        }
    }
    const auto answered_in = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at);
    EXPECT_TRUE(unanswered.empty()) << unanswered_text(unanswered, calls) << " within " << answered_in.count()
                                    << " ms";
    EXPECT_TRUE(not_outcomes.empty()) << not_outcomes.size() << " answers are no outcome, first: "
                                      << not_outcomes.front();
    EXPECT_TRUE(internal_failures.empty()) << internal_failures.size() << " answers are an internal failure, first: "
                                           << internal_failures.front();

    // Its own socket: the burst's may have been given up on above.
    test::BridgeClient settings;
    ASSERT_EQ(settings.open(talvo->port(), talvo->ipc("settings"), talvo->origin()), 101);
    std::vector<json::Value> events;
    const auto config = test::bridge_call(settings, ++id, "get_config", "{}", events, 30s);
    EXPECT_TRUE(config.is_object() && config.value("ok", false) && config["value"].is_object()) << config.dump();
}

// 200 waiting insertions fit in the blocking pool's threads; 1,000 are more
// than it has.
INSTANTIATE_TEST_SUITE_P(InjectionExecutable, InjectionBurst, ::testing::Values(200, 1000),
                         [](const auto& info) { return "Of" + std::to_string(info.param); });

}  // namespace
}  // namespace talvo
