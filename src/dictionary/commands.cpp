#include "dictionary/commands.hpp"

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"

namespace talvo::dictionary {
namespace {

constexpr std::string_view kLog = "talvo_lib::dictionary";

// {"dictionary":{"words":[…]}}: arrays replace as a whole in the merge.
json::Value words_patch(const std::vector<DictionaryWord>& kept) {
    json::Value words = json::Value::array();
    for (const auto& w : kept) words.push_back(dictionary_word_to_value(w));
    json::Value dictionary = json::Value::object();
    dictionary["words"] = std::move(words);
    json::Value patch = json::Value::object();
    patch["dictionary"] = std::move(dictionary);
    return patch;
}

}  // namespace

bool is_undone_auto_word(const DictionaryWord& word, const IdSet& ids) {
    return word.source == "auto" && ids.contains(word.id);
}

bool retain_not_undone(const DictionaryWord& word, const IdSet& ids) { return !is_undone_auto_word(word, ids); }

CommandAnswer undo_auto_dictionary(SettingsHost& host, const std::vector<std::string>& ids,
                                   const MarkUndo& mark_undo) {
    if (ids.empty()) return CommandAnswer::value("null");

    const auto app_dir = host.app_data_dir();
    std::vector<std::string> removed;
    std::optional<std::string> failure;
    bool in_effect = false;
    host.with_settings([&](AppConfig& live) {
        const IdSet set(ids.begin(), ids.end());
        std::vector<DictionaryWord> kept;
        for (const auto& word : live.dictionary.words) {
            if (is_undone_auto_word(word, set)) {
                removed.push_back(word.text);
            } else {
                kept.push_back(word);
            }
        }
        const PatchOutcome outcome = apply_config_patch(app_dir, live, words_patch(kept), host.credentials());
        if (!outcome.ok()) failure = outcome.error();
        in_effect = outcome.in_effect;
    });
    // Refused: nothing changed. Not written: the words are gone until talvo
    // quits, which the windows hear and the answer says.
    if (failure && !in_effect) return CommandAnswer::error(std::move(*failure));

    (void)host.emit(kConfigUpdatedEvent, "null");

    if (!removed.empty() && mark_undo) {
        if (auto error = mark_undo(host.data_dir(), removed)) {
            log::warn(kLog, "data_collector mark_undo failed: {}", *error);
        }
    }
    if (failure) return CommandAnswer::error(*failure + std::string(kInEffectNotSaved));
    return CommandAnswer::value("null");
}

std::optional<std::string> add_learned_words(SettingsHost& host, const std::vector<JudgeWord>& accepted) {
    const auto app_dir = host.app_data_dir();
    AutoAddedWords added;
    std::optional<std::string> failure;
    host.with_settings([&](AppConfig& live) {
        // The judge filtered against an older copy: another run may have
        // learned the same word since.
        std::vector<std::string> held;
        held.reserve(live.dictionary.words.size());
        for (const auto& w : live.dictionary.words) held.push_back(w.text);
        added.words = to_auto_dictionary_words(filter_judge_words(accepted, held));
        if (added.words.empty()) return;
        std::vector<DictionaryWord> list = added.words;
        list.insert(list.end(), live.dictionary.words.begin(), live.dictionary.words.end());
        const PatchOutcome outcome = apply_config_patch(app_dir, live, words_patch(list), host.credentials());
        if (!outcome.ok()) failure = outcome.error();
    });
    if (failure) return failure;
    if (added.words.empty()) return std::nullopt;

    (void)host.emit(kConfigUpdatedEvent, "null");
    (void)host.emit("dictionary:auto-added", json::to_text(added));
    return std::nullopt;
}

}  // namespace talvo::dictionary
