#pragma once
// What a monitor run that reached the dictionary judge leaves for data
// collection: a judge sample always, and a correction pair when words were
// learned, both carrying the context of the last dictation.

#include <memory>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "state/app_state.hpp"

namespace talvo::injection {

// The judge words whose lower-case form equals that of a dictionary text, in
// the judge's order (full lower-casing of both, no trimming).
std::vector<std::string> filtered_existing(const std::vector<std::string>& judge_words,
                                           const std::vector<std::string>& dictionary_texts);

// Writes the records; a failed write is only logged (WARN).
runtime::Task<void> record_correction(std::shared_ptr<AppState> state, std::string injected_text,
                                      std::vector<std::string> samples, std::vector<std::string> judge_words,
                                      std::vector<std::string> accepted_words,
                                      std::vector<std::string> dictionary_texts);

}  // namespace talvo::injection
