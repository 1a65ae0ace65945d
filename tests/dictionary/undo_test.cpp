// undo_auto_dictionary: the body over an in-memory settings host, and once
// through the dispatcher with the judge-sample file it marks.

#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "config/store.hpp"
#include "data_collector/writer/record_store.hpp"
#include "data_collector/writer/records.hpp"
#include "dictionary/commands.hpp"
#include "support/fake_settings_host.hpp"

namespace talvo::dictionary {
namespace {

using Texts = std::vector<std::string>;

DictionaryWord word(std::string id, std::string text, std::string source, std::uint32_t frequency = 0) {
    DictionaryWord w;
    w.id = std::move(id);
    w.text = std::move(text);
    w.source = std::move(source);
    w.frequency = frequency;
    return w;
}

std::vector<DictionaryWord> sample_words() {
    return {word("1", "Talvo", "auto", 2), word("2", "Kubernetes", "manual"), word("3", "张三", "auto"),
            word("4", "Auto", "Auto"), word("5", "gRPC", "auto", 7)};
}

Texts ids_of(const std::vector<DictionaryWord>& words) {
    Texts out;
    for (const auto& w : words) out.push_back(w.id);
    return out;
}

// Records what mark_undo was asked, and answers a scripted error.
struct MarkCalls {
    std::vector<Texts> calls;
    std::optional<std::string> error;
    MarkUndo fn() {
        return [this](const std::filesystem::path&, const Texts& words) {
            calls.push_back(words);
            return error;
        };
    }
};

class Undo : public ::testing::Test {
protected:
    void SetUp() override { host.live.dictionary.words = sample_words(); }
    std::filesystem::path settings_file() const { return dir.path() / "config.json"; }

    lib::testing::TempDir dir;
    test::FakeSettingsHost host{dir.path()};
    MarkCalls marks;
};

TEST_F(Undo, EmptyIdsAnswerAtOnceAndTouchNothing) {
    auto a = undo_auto_dictionary(host, {}, marks.fn());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(marks.calls.empty());
}

TEST_F(Undo, TwoLearnedWordsGoInDictionaryOrderAndTheirTextsAreMarked) {
    const auto stats_before = host.live.stats;
    auto a = undo_auto_dictionary(host, {"5", "1", "5"}, marks.fn());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(ids_of(host.live.dictionary.words), (Texts{"2", "3", "4"}));
    EXPECT_EQ(host.events, (Texts{"config:updated null"}));
    EXPECT_EQ(marks.calls, (std::vector<Texts>{{"Talvo", "gRPC"}}));
    EXPECT_EQ(host.live.stats, stats_before);  // totalWordsUndone included
    // The file holds the same list.
    auto saved = load_config(dir.path(), host.credentials());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dictionary.words, host.live.dictionary.words);
}

TEST_F(Undo, OnlyWordsWhoseSourceIsExactlyAutoGo) {
    auto a = undo_auto_dictionary(host, {"2", "4"}, marks.fn());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(ids_of(host.live.dictionary.words), (Texts{"1", "2", "3", "4", "5"}));
    EXPECT_TRUE(marks.calls.empty());
    EXPECT_EQ(host.events, (Texts{"config:updated null"}));
}

TEST_F(Undo, UnknownIdsStillSaveAndEmitButMarkNothing) {
    auto a = undo_auto_dictionary(host, {"nope"}, marks.fn());
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(host.events, (Texts{"config:updated null"}));
    EXPECT_TRUE(marks.calls.empty());
    EXPECT_EQ(host.live.dictionary.words, sample_words());
}

TEST_F(Undo, AFailedMarkIsLoggedAndTheAnswerStaysASuccess) {
    marks.error = "write judge_samples undo: disk full";
    log::ScopedCapture capture;
    auto a = undo_auto_dictionary(host, {"3"}, marks.fn());
    EXPECT_TRUE(a.ok);
    bool warned = false;
    for (const auto& r : capture.records()) {
        warned |= r.level == log::Level::Warn &&
                  r.message == "data_collector mark_undo failed: write judge_samples undo: disk full";
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(ids_of(host.live.dictionary.words), (Texts{"1", "2", "4", "5"}));
}

// The data folder unwritable: the word is gone until talvo quits, and the
// answer and the windows say so.
TEST(UndoSaveFailure, AFailedSaveIsToldAsAChangeThatRunsUnsaved) {
    lib::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "not a folder";
    test::FakeSettingsHost host(dir.path() / "file" / "app");
    host.live.dictionary.words = sample_words();
    MarkCalls marks;
    auto a = undo_auto_dictionary(host, {"1"}, marks.fn());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "IO error: Not a directory (os error 20)" + std::string(kInEffectNotSaved));
    EXPECT_EQ(ids_of(host.live.dictionary.words), (Texts{"2", "3", "4", "5"}));
    EXPECT_EQ(host.events, (Texts{"config:updated null"}));
    EXPECT_EQ(marks.calls, std::vector<Texts>{{"Talvo"}});
}

TEST(UndoPredicates, AnUndoneWordIsALearnedOneNamedByTheSet) {
    const IdSet ids{"1", "2"};
    EXPECT_TRUE(is_undone_auto_word(word("1", "a", "auto"), ids));
    EXPECT_FALSE(is_undone_auto_word(word("2", "b", "manual"), ids));
    EXPECT_FALSE(is_undone_auto_word(word("3", "c", "auto"), ids));
    EXPECT_FALSE(is_undone_auto_word(word("1", "a", "AUTO"), ids));
    EXPECT_FALSE(retain_not_undone(word("1", "a", "auto"), ids));
    EXPECT_TRUE(retain_not_undone(word("3", "c", "auto"), ids));
}

// Through the dispatcher: the settings file, the event and the judge sample
// whose accepted words were undone.
TEST(UndoCommand, RemovesTheWordsSavesEmitsAndMarksTheirJudgeSample) {
    lib::testing::AppHarness h;
    AppConfig config = default_app_config();
    config.dictionary.words = sample_words();
    auto state = h.manage_state(std::move(config));

    data_collector::JudgeSample sample;
    sample.id = "j1";
    sample.timestamp = "1700000000001";
    sample.injected_text = "Talvo gRPC";
    sample.accepted_words = {"gRPC", "Talvo"};
    ASSERT_TRUE(data_collector::append_judge_sample(*state->data_dir, sample));

    auto a = h.answer("undo_auto_dictionary", R"({"ids":["1","5","2"]})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");

    std::vector<std::string> words;
    auto locked = state->config->blocking_lock();
    for (const auto& w : locked->dictionary.words) words.push_back(w.id);
    EXPECT_EQ(words, (Texts{"2", "3", "4"}));

    std::ifstream file(*state->data_dir / "judge_samples.jsonl");
    std::string line;
    std::getline(file, line);
    EXPECT_NE(line.find(R"("userUndone":true)"), std::string::npos) << line;

    int updated = 0;
    for (const auto& e : h.shell->emits()) updated += e.event == "config:updated";
    EXPECT_EQ(updated, 1);
    EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "app" / "config.json"));
}

}  // namespace
}  // namespace talvo::dictionary
