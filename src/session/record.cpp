#include "session/record.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "data_collector/writer/record_store.hpp"
#include "runtime/sync.hpp"

namespace talvo::session {
namespace {
constexpr std::string_view kLog = "talvo_lib::session";
}

std::vector<std::string> find_dictionary_hits(std::string_view text, const std::vector<DictionaryWord>& words) {
    const std::string haystack = to_lower_full(text);
    std::vector<std::string> hits;
    for (const auto& word : words) {
        if (word.text.empty()) continue;
        if (haystack.find(to_lower_full(word.text)) != std::string::npos) hits.push_back(word.id);
    }
    return hits;
}

bool bump_word_frequencies(std::vector<DictionaryWord>& words, const std::vector<std::string>& hit_ids) {
    const std::unordered_set<std::string> hits(hit_ids.begin(), hit_ids.end());
    bool changed = false;
    for (auto& word : words) {
        if (!hits.contains(word.id)) continue;
        const auto before = word.frequency;
        word.bump_frequency();
        changed = changed || word.frequency != before;
    }
    return changed;
}

std::string stt_provider_word(const AppConfig& settings) {
    if (settings.stt.provider == "volc" && settings.volc_asr.enabled) return "volc";
    if (settings.stt.model_id.rfind("whisper", 0) == 0) return "whisper";
    return "sensevoice";
}

runtime::Task<void> record_session_data(SessionManager session, FinishedSession finished) {
    AppState& st = *session.state;
    data_collector::SessionRecord record;
    record.id = finished.session_id.value_or(std::string());
    if (record.id.empty()) record.id = uuid_v4();
    record.timestamp = data_collector::record_timestamp(std::chrono::system_clock::now());
    {
        auto guard = co_await st.config->lock();
        const AppConfig& settings = *guard;
        record.stt_provider = stt_provider_word(settings);
        const auto& words = settings.dictionary.words;
        record.hotwords.reserve(words.size());
        for (const auto& w : words) record.hotwords.push_back(w.text);
        const auto ids = find_dictionary_hits(finished.polished_text, words);
        const std::unordered_set<std::string> hit_ids(ids.begin(), ids.end());
        for (const auto& w : words) {
            if (hit_ids.contains(w.id)) record.dictionary_hits.push_back(w.text);
        }
        record.polish_enabled = settings.polish.enabled;
        record.translation_enabled = settings.translation.enabled;
    }
    record.dictionary_hit_count = static_cast<std::uint32_t>(record.dictionary_hits.size());
    record.duration_seconds = finished.duration_seconds;
    record.mode = std::move(finished.mode);
    record.raw_text = std::move(finished.raw_text);
    record.polished_text = std::move(finished.polished_text);
    record.final_text = std::move(finished.final_text);
    record.injection_success = finished.injection_success;

    // The correction monitor reads these after the insertion.
    // Each guard named: g++ 12 does not reliably end a temporary guard made
    // inside a co_await expression.
    {
        auto guard = co_await st.last_raw_text->lock();
        *guard = record.raw_text;
    }
    {
        auto guard = co_await st.last_polished_text->lock();
        *guard = record.polished_text;
    }
    {
        auto guard = co_await st.last_hotwords->lock();
        *guard = record.hotwords;
    }
    {
        auto guard = co_await st.last_dictionary_hits->lock();
        *guard = record.dictionary_hits;
    }
    if (finished.polish_failed) record.polished_text.clear();

    // Shared, not moved into the job: g++ 12 mishandles a coroutine local
    // moved into a lambda's capture.
    auto line = std::make_shared<const data_collector::SessionRecord>(std::move(record));
    auto dir = st.data_dir;
    auto append = [dir, line] {
        auto written = data_collector::append_session(*dir, *line);
        return written ? std::string() : written.error();
    };
    runtime::JoinResult<std::string> outcome = co_await runtime::spawn_blocking(std::move(append));
    const std::string error = outcome ? outcome.value() : outcome.error().display();
    if (!error.empty()) log::warn(kLog, "Failed to record session data: {}", error);
}

}  // namespace talvo::session
