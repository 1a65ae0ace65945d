#include "polish/prompts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace talvo {
namespace {

using test::fill;
using test::read_fixture;

DictionaryWord word(std::string text, std::uint32_t frequency, std::optional<std::string> description = {}) {
    DictionaryWord w;
    w.text = std::move(text);
    w.frequency = frequency;
    w.description = std::move(description);
    return w;
}

TEST(DefaultPolishPrompt, IsTheWrittenTextByteForByte) {
    const std::string written = read_fixture("default_polish_prompt.txt");
    ASSERT_EQ(written.size(), 3038u) << "fixture missing or changed";
    EXPECT_EQ(std::string(DEFAULT_POLISH_PROMPT), written);
    EXPECT_EQ(test::sha256_hex(DEFAULT_POLISH_PROMPT),
              "32e7283ac862dc2b391291ddb84c8b9b663c160d7299a658a732bb6e1093c4a8");
    EXPECT_EQ(std::count(DEFAULT_POLISH_PROMPT.begin(), DEFAULT_POLISH_PROMPT.end(), '\n'), 43);
    EXPECT_TRUE(DEFAULT_POLISH_PROMPT.ends_with("  3. 将模型参数 scale 到更大规模\n"));
}

TEST(BuildPolishPrompt, HotwordsFollowTheBaseInTheirSection) {
    const std::string section = read_fixture("hotword_section_template.txt");
    ASSERT_FALSE(section.empty());
    const std::vector<std::string> entries{"A", "B（d）"};
    const std::string prompt = build_polish_prompt("", entries);
    EXPECT_EQ(prompt, fill(section, DEFAULT_POLISH_PROMPT, "A、B（d）"));
    EXPECT_NE(prompt.find("规模\n\n\n## 热词纠错"), std::string::npos) << "three line feeds after the default prompt";
    EXPECT_FALSE(prompt.ends_with("\n"));
}

TEST(BuildPolishPrompt, ACustomPromptIsUsedAsGivenOnlyWhenItHoldsMoreThanWhiteSpace) {
    const struct {
        const char* custom;
        std::string base;
    } cases[] = {
        {"", std::string(DEFAULT_POLISH_PROMPT)},
        {" \n\t", std::string(DEFAULT_POLISH_PROMPT)},
        {"\u3000", std::string(DEFAULT_POLISH_PROMPT)},
        {" Fix {{text}} \n", " Fix {{text}} \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_polish_prompt(c.custom, {}), c.base) << c.custom;
        EXPECT_TRUE(build_polish_prompt(c.custom, {"w"}).starts_with(c.base + "\n\n## 热词纠错")) << c.custom;
    }
}

TEST(HotwordEntries, TheDictationRanksByFrequencyAndMarksFrequentWords) {
    const std::vector<DictionaryWord> words{
        word("a", 4),          word("b", 7, "desc"), word("c", 5, ""),
        word("d", 9),          word("e", 7),         word("f", 0, std::nullopt),
    };
    EXPECT_EQ(build_hotword_entries(words),
              (std::vector<std::string>{"⚡d", "⚡b（desc）", "⚡e", "⚡c", "a", "f"}));
    EXPECT_EQ(dictionary_hotword_entries(words),
              (std::vector<std::string>{"a", "b（desc）", "c", "d", "e", "f"}));
    EXPECT_TRUE(build_hotword_entries({}).empty());
}

TEST(BuildTranslationPrompt, NamesTheTargetLanguageByExactCode) {
    const std::string written = read_fixture("translation_prompt_template.txt");
    ASSERT_FALSE(written.empty());
    const std::pair<const char*, const char*> cases[] = {
        {"en", "English"},
        {"en-US", "English"},
        {"zh", "Chinese (Simplified)"},
        {"zh-CN", "Chinese (Simplified)"},
        {"zh-TW", "Chinese (Traditional)"},
        {"ja", "Japanese"},
        {"ja-JP", "Japanese"},
        {"ko", "Korean"},
        {"ko-KR", "Korean"},
        {"es", "Spanish"},
        {"es-ES", "Spanish"},
        {"fr", "French"},
        {"fr-FR", "French"},
        {"de", "German"},
        {"de-DE", "German"},
        {"pt", "Portuguese"},
        {"pt-BR", "Portuguese"},
        // other codes, case-sensitive: used as they are
        {"EN", "EN"},
        {"zh-tw", "zh-tw"},
        {"Klingon", "Klingon"},
        {"", ""},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(build_translation_prompt(code), fill(written, name)) << code;
}

TEST(BuildProfilePrompt, ListsOccupationAndInterestsWhenPresent) {
    const struct {
        const char* occupation;
        std::vector<std::string> interests;
        std::optional<std::string> expected;
    } cases[] = {
        {"x", {}, "## 用户画像\n- 用户职业：x"},
        {"", {"a", "b"}, "## 用户画像\n- 兴趣爱好：a、b"},
        {"工程师", {"a"}, "## 用户画像\n- 用户职业：工程师\n- 兴趣爱好：a"},
        {" ", {}, "## 用户画像\n- 用户职业： "},
        {"", {""}, "## 用户画像\n- 兴趣爱好："},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        UserProfileConfig profile;
        profile.occupation = c.occupation;
        profile.interests = c.interests;
        profile.bio = "never used";
        EXPECT_EQ(build_profile_prompt(profile), c.expected) << c.occupation;
    }
}

TEST(AppContextSection, NamesTheApplicationOnlyWhenThereIsOne) {
    EXPECT_EQ(build_app_context_section("Code"), "## 当前上下文\n- 应用：Code");
    EXPECT_EQ(build_app_context_section(""), std::nullopt);
}

}  // namespace
}  // namespace talvo
