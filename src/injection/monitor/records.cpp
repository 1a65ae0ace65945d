#include "injection/monitor/records.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "data_collector/writer/record_store.hpp"
#include "runtime/sync.hpp"

namespace talvo::injection {
namespace {

constexpr std::string_view kLog = "talvo_lib::injection::monitor";

struct Records {
    data_collector::JudgeSample sample;
    std::optional<data_collector::CorrectionPair> pair;
};

// Both writes, off the runtime's workers; the errors are only logged.
void write_records(const std::filesystem::path& dir, const Records& records) {
    auto sample = data_collector::append_judge_sample(dir, records.sample);
    if (!sample) log::warn(kLog, "Failed to record judge sample: {}", sample.error());
    if (!records.pair) return;
    auto pair = data_collector::append_correction(dir, *records.pair);
    if (!pair) log::warn(kLog, "Failed to record correction pair: {}", pair.error());
}

}  // namespace

std::vector<std::string> filtered_existing(const std::vector<std::string>& judge_words,
                                           const std::vector<std::string>& dictionary_texts) {
    std::vector<std::string> existing;
    existing.reserve(dictionary_texts.size());
    for (const auto& text : dictionary_texts) existing.push_back(to_lower_full(text));
    std::vector<std::string> out;
    for (const auto& word : judge_words) {
        if (std::find(existing.begin(), existing.end(), to_lower_full(word)) != existing.end()) out.push_back(word);
    }
    return out;
}

runtime::Task<void> record_correction(std::shared_ptr<AppState> state, std::string injected_text,
                                      std::vector<std::string> samples, std::vector<std::string> judge_words,
                                      std::vector<std::string> accepted_words,
                                      std::vector<std::string> dictionary_texts) {
    AppState& st = *state;
    Records records;
    data_collector::JudgeSample& sample = records.sample;
    // One lock at a time, each guard named: g++ 12 does not reliably end a
    // temporary guard made inside a co_await expression.
    {
        auto guard = co_await st.last_session_id->lock();
        sample.session_id = *guard;
    }
    sample.timestamp = data_collector::record_timestamp(std::chrono::system_clock::now());
    {
        auto guard = co_await st.last_raw_text->lock();
        sample.raw_text = *guard;
    }
    {
        auto guard = co_await st.last_polished_text->lock();
        sample.polished_text = *guard;
    }
    {
        auto guard = co_await st.last_hotwords->lock();
        sample.hotwords = *guard;
    }
    {
        auto guard = co_await st.last_dictionary_hits->lock();
        sample.dictionary_hits = *guard;
    }

    sample.id = uuid_v4();
    sample.injected_text = std::move(injected_text);
    sample.filtered_existing = filtered_existing(judge_words, dictionary_texts);
    sample.judge_output = std::move(judge_words);
    sample.accepted_words = accepted_words;
    sample.user_undone = false;
    if (!accepted_words.empty()) {
        data_collector::CorrectionPair pair;
        pair.id = uuid_v4();
        pair.timestamp = sample.timestamp;
        pair.session_id = sample.session_id;
        pair.raw_text = sample.raw_text;
        pair.polished_text = sample.polished_text;
        pair.injected_text = sample.injected_text;
        pair.final_edited_text = samples.empty() ? std::string() : samples.back();
        pair.hotwords = sample.hotwords;
        pair.dictionary_hits = sample.dictionary_hits;
        pair.learned_words = std::move(accepted_words);
        records.pair = std::move(pair);
    }
    sample.edit_snapshots = std::move(samples);

    // Shared, not moved into the job: g++ 12 mishandles a coroutine local
    // moved into a lambda's capture.
    auto shared = std::make_shared<const Records>(std::move(records));
    auto dir = st.data_dir;
    auto job = [dir, shared] { write_records(*dir, *shared); };
    runtime::JoinResult<void> written = co_await runtime::spawn_blocking(std::move(job));
    if (!written) log::warn(kLog, "Failed to record judge sample: {}", written.error().display());
}

}  // namespace talvo::injection
