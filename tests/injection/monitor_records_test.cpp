// record_correction: the judge sample and the correction pair a monitor run
// writes, with the last dictation's context, and the warnings when the data
// folder cannot be written.

#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "data_collector/writer/record_store.hpp"
#include "injection/monitor/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace talvo::injection {
namespace {

using Texts = std::vector<std::string>;

class Records : public ::testing::Test {
protected:
    Records() : state(std::make_shared<AppState>(build_app_state(default_app_config(), dir.path()))) {}
    ~Records() override { rt.shutdown(std::chrono::seconds(5)); }

    // The judge answered `judged`, of which the run accepted `accepted`.
    void record(Texts samples, Texts judged, Texts accepted, Texts dictionary = {"Kafka"}) {
        rt.block_on(record_correction(state, "open git hub now", std::move(samples), std::move(judged),
                                      std::move(accepted), std::move(dictionary)));
    }

    // What the last dictation left, as the session's record step stores it.
    runtime::Task<void> remember_dictation() {
        {
            auto g = co_await state->last_session_id->lock();
            *g = "session-1";
        }
        {
            auto g = co_await state->last_raw_text->lock();
            *g = "open git hub now";
        }
        {
            auto g = co_await state->last_polished_text->lock();
            *g = "Open git hub now.";
        }
        {
            auto g = co_await state->last_hotwords->lock();
            *g = {"Kafka"};
        }
        {
            auto g = co_await state->last_dictionary_hits->lock();
            *g = {"Kafka"};
        }
    }

    std::filesystem::path data() const { return *state->data_dir; }

    lib::testing::TempDir dir;
    std::shared_ptr<AppState> state;
    runtime::Runtime rt{runtime::Runtime::Options{2, 8, 1.0}};
};

TEST_F(Records, TwoWordsGiveASampleAndAPairSharingTheTimestamp) {
    rt.block_on(remember_dictation());
    record({"open GitHub now", "open GitHub now!"}, {"GitHub", "now"}, {"now"}, {"Kafka", "github"});

    auto samples = data_collector::read_judge_samples(data());
    auto pairs = data_collector::read_corrections(data());
    ASSERT_TRUE(samples);
    ASSERT_TRUE(pairs);
    ASSERT_EQ(samples.records.size(), 1u);
    ASSERT_EQ(pairs.records.size(), 1u);
    const auto& s = samples.records[0];
    const auto& p = pairs.records[0];

    EXPECT_EQ(s.session_id, "session-1");
    EXPECT_EQ(s.raw_text, "open git hub now");
    EXPECT_EQ(s.polished_text, "Open git hub now.");
    EXPECT_EQ(s.injected_text, "open git hub now");
    EXPECT_EQ(s.hotwords, Texts{"Kafka"});
    EXPECT_EQ(s.dictionary_hits, Texts{"Kafka"});
    EXPECT_EQ(s.edit_snapshots, (Texts{"open GitHub now", "open GitHub now!"}));
    EXPECT_EQ(s.judge_output, (Texts{"GitHub", "now"}));
    EXPECT_EQ(s.accepted_words, Texts{"now"});
    EXPECT_EQ(s.filtered_existing, Texts{"GitHub"});  // "github" is in the dictionary
    EXPECT_FALSE(s.user_undone);
    EXPECT_FALSE(s.timestamp.empty());
    EXPECT_EQ(s.timestamp.find_first_not_of("0123456789"), std::string::npos);

    EXPECT_NE(p.id, s.id);
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(p.timestamp, s.timestamp);
    EXPECT_EQ(p.session_id, s.session_id);
    EXPECT_EQ(p.raw_text, s.raw_text);
    EXPECT_EQ(p.polished_text, s.polished_text);
    EXPECT_EQ(p.injected_text, s.injected_text);
    EXPECT_EQ(p.final_edited_text, "open GitHub now!");  // the last sample the judge saw
    EXPECT_EQ(p.hotwords, s.hotwords);
    EXPECT_EQ(p.dictionary_hits, s.dictionary_hits);
    EXPECT_EQ(p.learned_words, s.accepted_words);
}

TEST_F(Records, WithoutWordsOnlyTheSampleIsWritten) {
    record({"open GitHub now"}, {}, {});
    auto samples = data_collector::read_judge_samples(data());
    ASSERT_EQ(samples.records.size(), 1u);
    EXPECT_TRUE(samples.records[0].judge_output.empty());
    EXPECT_TRUE(samples.records[0].accepted_words.empty());
    EXPECT_TRUE(samples.records[0].filtered_existing.empty());
    EXPECT_FALSE(std::filesystem::exists(data() / data_collector::kCorrectionsFile));
}

TEST_F(Records, WithoutADictationSinceLaunchTheSessionIsNullAndTheTextsEmpty) {
    record({"open GitHub now"}, {"GitHub"}, {"GitHub"});
    auto samples = data_collector::read_judge_samples(data());
    ASSERT_EQ(samples.records.size(), 1u);
    const auto& s = samples.records[0];
    EXPECT_EQ(s.session_id, std::nullopt);
    EXPECT_EQ(s.raw_text, "");
    EXPECT_EQ(s.polished_text, "");
    EXPECT_TRUE(s.hotwords.empty());
    EXPECT_TRUE(s.dictionary_hits.empty());
    // Written as null, not left out.
    std::ifstream in(data() / data_collector::kJudgeSamplesFile);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(R"("sessionId":null)"), std::string::npos) << line;
}

TEST_F(Records, AnUnwritableDataFolderIsOnlyWarnedAbout) {
    std::filesystem::create_directories(dir.path());
    std::ofstream(data()) << "a file where the folder should be";
    log::ScopedCapture capture;
    record({"open GitHub now"}, {"GitHub"}, {"GitHub"});
    Texts warnings;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn) warnings.push_back(r.message.substr(0, r.message.find(':')));
    }
    EXPECT_EQ(warnings, (Texts{"Failed to record judge sample", "Failed to record correction pair"}));
}

TEST(FilteredExisting, ComparesFullLowerCaseWithoutTrimming) {
    EXPECT_EQ(filtered_existing({"GitHub", "React", " Vue", "İ"}, {"github", "Vue", "i̇"}),
              (Texts{"GitHub", "İ"}));
    EXPECT_TRUE(filtered_existing({}, {"x"}).empty());
}

}  // namespace
}  // namespace talvo::injection
