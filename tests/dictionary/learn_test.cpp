// add_learned_words over an in-memory settings host: the new words in front,
// the file written, then the two events; a failed save sends none.

#include <gtest/gtest.h>

#include <fstream>

#include "app_harness.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "dictionary/commands.hpp"
#include "support/fake_settings_host.hpp"

namespace talvo::dictionary {
namespace {

using Texts = std::vector<std::string>;

DictionaryWord manual(std::string id, std::string text) {
    DictionaryWord w;
    w.id = std::move(id);
    w.text = std::move(text);
    w.source = "manual";
    w.frequency = 3;
    return w;
}

Texts texts_of(const std::vector<DictionaryWord>& words) {
    Texts out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

TEST(AddLearnedWords, NewWordsGoInFrontTheFileIsWrittenThenBothEventsGo) {
    lib::testing::TempDir dir;
    test::FakeSettingsHost host(dir.path());
    host.live.dictionary.words = {manual("m1", "Kubernetes")};
    const auto stats_before = host.live.stats;

    ASSERT_EQ(add_learned_words(host, {{"GitHub", "代码托管"}, {"K8s", std::nullopt}}), std::nullopt);
    const auto& words = host.live.dictionary.words;
    ASSERT_EQ(texts_of(words), (Texts{"GitHub", "K8s", "Kubernetes"}));
    EXPECT_EQ(words[0].source, "auto");
    EXPECT_EQ(words[0].description, "代码托管");
    EXPECT_EQ(words[0].frequency, 0u);
    EXPECT_EQ(words[2], manual("m1", "Kubernetes"));
    EXPECT_EQ(host.live.stats, stats_before);
    EXPECT_TRUE(host.live.dictionary.auto_learn_enabled);

    auto saved = load_config(dir.path(), host.credentials());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dictionary.words, words);

    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0], "config:updated null");
    const std::string added = host.events[1];
    ASSERT_EQ(added.rfind("dictionary:auto-added ", 0), 0u);
    auto payload = json::parse_value(added.substr(std::string("dictionary:auto-added ").size()));
    ASSERT_TRUE(payload);
    const json::Value expected = {{"words",
                                   {{{"id", words[0].id}, {"text", "GitHub"}, {"source", "auto"},
                                     {"description", "代码托管"}, {"frequency", 0}},
                                    {{"id", words[1].id}, {"text", "K8s"}, {"source", "auto"}, {"frequency", 0}}}}};
    EXPECT_EQ(*payload, expected);
}

TEST(AddLearnedWords, TheLaterRunsWordsStandBeforeTheEarlierOnes) {
    lib::testing::TempDir dir;
    test::FakeSettingsHost host(dir.path());
    host.live.dictionary.words = {manual("m1", "old")};
    ASSERT_EQ(add_learned_words(host, {{"first", std::nullopt}}), std::nullopt);
    ASSERT_EQ(add_learned_words(host, {{"second", std::nullopt}}), std::nullopt);
    EXPECT_EQ(texts_of(host.live.dictionary.words), (Texts{"second", "first", "old"}));
}

// Two monitor runs that overlap both judge against the dictionary as it was
// before either learned: the second finds its words there already.
TEST(AddLearnedWords, AWordTheDictionaryGainedMeanwhileIsNotAddedAgain) {
    lib::testing::TempDir dir;
    test::FakeSettingsHost host(dir.path());
    host.live.dictionary.words = {manual("m1", "Kubernetes")};
    ASSERT_EQ(add_learned_words(host, {{"GitHub", std::nullopt}}), std::nullopt);
    ASSERT_EQ(add_learned_words(host, {{"github", std::nullopt}, {"Vue", std::nullopt}}), std::nullopt);
    EXPECT_EQ(texts_of(host.live.dictionary.words), (Texts{"Vue", "GitHub", "Kubernetes"}));
    const std::string added = host.events.back();
    EXPECT_NE(added.find(R"("text":"Vue")"), std::string::npos) << added;
    EXPECT_EQ(added.find(R"("text":"github")"), std::string::npos) << added;

    // Nothing new at all: nothing saved, nothing announced.
    const auto events = host.events.size();
    ASSERT_EQ(add_learned_words(host, {{"GITHUB", std::nullopt}}), std::nullopt);
    EXPECT_EQ(texts_of(host.live.dictionary.words), (Texts{"Vue", "GitHub", "Kubernetes"}));
    EXPECT_EQ(host.events.size(), events);
}

// A window's whole word list, composed from a read made before a word was
// learned, is refused when it carries what it read; composed again from the
// list as it is now, it keeps the learned word and the window's edit.
TEST(AddLearnedWords, AWindowsListReadBeforeTheWordWasLearnedDoesNotDropIt) {
    lib::testing::TempDir dir;
    test::FakeSettingsHost host(dir.path());
    host.live.dictionary.words = {manual("m1", "Kubernetes")};
    const auto edit = [&](const json::Value& fresh) {
        json::Value words = fresh["dictionary"]["words"];
        for (auto& w : words) {
            if (w["id"] == "m1") w["description"] = "容器编排";
        }
        json::Value patch = json::Value::object();
        patch["dictionary"]["words"] = words;
        json::Value expected = json::Value::object();
        expected["dictionary"]["words"] = fresh["dictionary"]["words"];
        return update_config(host, patch, &expected);
    };
    const json::Value read_before = *json::parse_value(get_config(host).text);
    ASSERT_EQ(add_learned_words(host, {{"GitHub", std::nullopt}}), std::nullopt);
    const auto stale = edit(read_before);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.text, kChangedSinceRead);
    EXPECT_EQ(texts_of(host.live.dictionary.words), (Texts{"GitHub", "Kubernetes"}));

    ASSERT_TRUE(edit(*json::parse_value(get_config(host).text)).ok);
    ASSERT_EQ(texts_of(host.live.dictionary.words), (Texts{"GitHub", "Kubernetes"}));
    EXPECT_EQ(host.live.dictionary.words[1].description, "容器编排");
    EXPECT_EQ(host.live.dictionary.words[1].frequency, 3u);
}

TEST(AddLearnedWords, AFailedSaveAnswersItsTextAndSendsNoEvent) {
    lib::testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "not a folder";
    test::FakeSettingsHost host(dir.path() / "file" / "app");
    auto error = add_learned_words(host, {{"GitHub", std::nullopt}});
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_TRUE(host.events.empty());
}

}  // namespace
}  // namespace talvo::dictionary
