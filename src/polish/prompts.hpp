#pragma once
// The texts of cleaning up and translation: the default polish prompt, the
// hotword section, the context and profile sections and the translation
// instruction.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/dictionary.hpp"
#include "config/language_model.hpp"

namespace talvo {

// The built-in polish prompt: 3,038 bytes of UTF-8, ending in a line feed.
extern const std::string_view DEFAULT_POLISH_PROMPT;

// A dictionary word as the model sees it: "text", or "text（description）"
// when the word has a non-empty description.
std::string hotword_entry(const DictionaryWord& word);

// Every word in dictionary order, unmarked: the list of the one-off polish.
std::vector<std::string> dictionary_hotword_entries(const std::vector<DictionaryWord>& words);

// How much of the prompt the dictation's hotword list may take, in
// characters (joined with "、"): a share of the smallest context a chat
// model is used with, beside the prompt, the sections and the transcript.
inline constexpr std::size_t kPromptHotwordChars = 2000;

// The dictation's list: most frequent first (equal counts keep dictionary
// order), frequent words (5 hits or more) marked with "⚡", each entry that
// still fits in kPromptHotwordChars (one that does not is skipped, the rest go).
std::vector<std::string> build_hotword_entries(const std::vector<DictionaryWord>& words);

// `custom_prompt` as given when it holds more than white space, otherwise
// the default prompt; followed by the hotword section when there are entries.
std::string build_polish_prompt(std::string_view custom_prompt, const std::vector<std::string>& hotwords);

// The clean-up request's user message: the transcript inside its
// <transcription> tags, after a line saying that what is inside is text to
// clean up (a dictated question or instruction is never answered).
std::string build_polish_user_message(std::string_view transcript);

// The translation instruction naming the target language.
std::string build_translation_prompt(std::string_view target);

// "## 用户画像" with the occupation and interests lines; nothing when both
// are empty.
std::optional<std::string> build_profile_prompt(const UserProfileConfig& profile);

// "## 当前上下文" with the foreground application's name; nothing when the
// name is empty.
std::optional<std::string> build_app_context_section(std::string_view app_name);

}  // namespace talvo
