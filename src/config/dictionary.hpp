#pragma once
// The personal dictionary and the usage counters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace talvo {

struct DictionaryWord {
    std::string id;
    std::string text;
    std::string source;  // "auto" for learned words, "manual" for the user's
    std::optional<std::string> description;
    std::uint32_t frequency = 0;

    // One more finished dictation contained the word. Saturates: a wrapped
    // count would be wrong, and a larger one could not be read back.
    void bump_frequency();

    bool operator==(const DictionaryWord&) const = default;
};
TALVO_JSON_DECLARE(DictionaryWord);

struct DictionaryConfig {
    std::vector<DictionaryWord> words;  // newest first
    bool auto_learn_enabled = true;

    bool operator==(const DictionaryConfig&) const = default;
};
TALVO_JSON_DECLARE(DictionaryConfig);

DictionaryConfig default_dictionary_config();

struct StatsConfig {
    std::uint64_t total_chars_raw = 0;
    double total_dictation_seconds = 0;
    std::uint64_t total_sessions = 0;
    std::uint64_t total_judge_calls = 0;
    std::uint64_t total_words_learned = 0;
    std::uint64_t total_words_undone = 0;
    std::uint64_t total_corrections = 0;

    bool operator==(const StatsConfig&) const = default;
};
TALVO_JSON_DECLARE(StatsConfig);

json::Value dictionary_word_to_value(const DictionaryWord& word);

// The words, most used first (equal counts keep dictionary order): the order
// in which they are sent while the services' budgets last.
std::vector<const DictionaryWord*> most_used_first(const std::vector<DictionaryWord>& words);

}  // namespace talvo
