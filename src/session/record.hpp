#pragma once
// What a finished session leaves behind: the dictionary words it used, one
// point more for each, and the session's record in the collected data.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::session {

// The ids of the words whose text occurs in `text`, both fully lower-cased,
// as a substring (no word boundaries), in dictionary order. Empty words
// never match.
std::vector<std::string> find_dictionary_hits(std::string_view text, const std::vector<DictionaryWord>& words);

// One point more for every word whose id is among `hit_ids` (once, however
// often it occurred). True when a frequency changed.
bool bump_word_frequencies(std::vector<DictionaryWord>& words, const std::vector<std::string>& hit_ids);

// "volc", "whisper" or "sensevoice": the recognizer the settings select.
std::string stt_provider_word(const AppConfig& settings);

struct FinishedSession {
    std::optional<double> duration_seconds;
    std::string raw_text;
    std::string polished_text;
    std::string final_text;
    std::string mode;  // "dictation", "translation" or "chat"
    bool injection_success = true;
    // The stopped session's id as it stood before its Ready (a later one may
    // belong to the next session); none: no session id was stored.
    std::optional<std::string> session_id;
    // The clean-up was asked for and did not happen: the record's cleaned-up
    // text is then empty, not the transcript passed off as one.
    bool polish_failed = false;
};

// Replaces the last-session texts of the state and appends one line to
// "sessions.jsonl"; a failed append is a WARN, nothing more.
runtime::Task<void> record_session_data(SessionManager session, FinishedSession finished);

}  // namespace talvo::session
