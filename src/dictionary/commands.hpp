#pragma once
// undo_auto_dictionary: removes learned words the user turned down from the
// dictionary, tells every window, and marks the judge sample that produced
// them as undone. add_learned_words: the other way, words the judge accepted
// put in front of the dictionary.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/commands.hpp"
#include "config/dictionary.hpp"
#include "dictionary/judge.hpp"

namespace talvo::dictionary {

using IdSet = std::unordered_set<std::string>;

// A word learned automatically ("auto", exactly) whose id is in the set.
bool is_undone_auto_word(const DictionaryWord& word, const IdSet& ids);
bool retain_not_undone(const DictionaryWord& word, const IdSet& ids);

// Marks the judge sample of these word texts as undone in the data folder;
// the error text, if it fails.
using MarkUndo =
    std::function<std::optional<std::string>(const std::filesystem::path& data_dir, const std::vector<std::string>&)>;

// Blocking (the settings lock and the file write): run it on the blocking
// pool. Answers null, or the settings' save error as the command's error.
CommandAnswer undo_auto_dictionary(SettingsHost& host, const std::vector<std::string>& ids,
                                   const MarkUndo& mark_undo);

// Puts one learned word per accepted word in front of the dictionary and
// saves the settings, the lock held across both; then "config:updated" and
// "dictionary:auto-added" with the new words. A word the dictionary holds by
// then (in any letter case) is left out; with none left nothing is saved or
// sent. Blocking: run it on the blocking pool. The error is the settings
// update's text (no event then).
std::optional<std::string> add_learned_words(SettingsHost& host, const std::vector<JudgeWord>& accepted);

}  // namespace talvo::dictionary
