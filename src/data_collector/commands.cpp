#include "data_collector/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/uploader/upload_lock.hpp"
#include "data_collector/writer/envelope.hpp"
#include "data_collector/writer/record_store.hpp"

namespace talvo::json {

template <>
struct Describe<data_collector::CollectionStats> {
    using R = data_collector::CollectionStats;
    static constexpr auto desc = record<R>("CollectionStats",
                                           field("totalSessions", &R::total_sessions),
                                           field("totalJudgeSamples", &R::total_judge_samples),
                                           field("totalCorrections", &R::total_corrections));
};

}  // namespace talvo::json

namespace talvo::data_collector {

TALVO_JSON_DEFINE(CollectionStats)

namespace {

constexpr std::string_view kLog = "talvo_lib::data_collector::commands";

struct Collected {
    std::vector<SessionRecord> sessions;
    std::vector<JudgeSample> samples;
    std::vector<CorrectionPair> pairs;
};

// The three files in this order, in one hold of the folder's lock (one
// moment's content); the first reader's error ends it.
std::optional<std::string> read_collected(const std::filesystem::path& data_dir, Collected& out) {
    DataDirLock held(data_dir);
    auto sessions = read_sessions(held);
    if (!sessions) return sessions.error;
    auto samples = read_judge_samples(held);
    if (!samples) return samples.error;
    auto pairs = read_corrections(held);
    if (!pairs) return pairs.error;
    out = {std::move(sessions.records), std::move(samples.records), std::move(pairs.records)};
    return std::nullopt;
}

}  // namespace

CommandAnswer export_collected_data(const std::filesystem::path& data_dir) {
    Collected c;
    if (auto error = read_collected(data_dir, c)) return CommandAnswer::error(std::move(*error));
    std::vector<DataRecord> envelopes;
    envelopes.reserve(c.sessions.size() + c.samples.size() + c.pairs.size());
    for (auto& r : c.sessions) envelopes.emplace_back(std::move(r));
    for (auto& r : c.samples) envelopes.emplace_back(std::move(r));
    for (auto& r : c.pairs) envelopes.emplace_back(std::move(r));
    return CommandAnswer::value(serialize_data_records(envelopes));
}

CommandAnswer get_collection_stats(const std::filesystem::path& data_dir) {
    Collected c;
    if (auto error = read_collected(data_dir, c)) return CommandAnswer::error(std::move(*error));
    const CollectionStats stats{c.sessions.size(), c.samples.size(), c.pairs.size()};
    return CommandAnswer::value(json::to_text(stats));
}

CommandAnswer clear_collected_data(const std::filesystem::path& data_dir) {
    // An upload under way would save its counters over the reset and so
    // count records written after the clear as sent: wait until it is done.
    auto turn = upload_lock().blocking_lock();
    DataDirLock held(data_dir);
    const UploadOffsets sent = load_upload_offsets(data_dir);
    // Zero before anything is deleted: a record written after the clear must
    // never pass for one that was sent.
    if (auto zeroed = save_upload_offsets(data_dir, UploadOffsets{}); !zeroed)
        return CommandAnswer::error(zeroed.error().display());
    auto done = clear_collected_files(held);
    if (!done) {
        // The files the clear did not reach still hold the records counted as
        // sent: their counters come back, or the next upload sends them again.
        const auto kept = [&](std::string_view file, std::uint64_t count) {
            std::error_code ec;
            return std::filesystem::exists(std::filesystem::symlink_status(data_dir / file, ec)) ? count : 0;
        };
        const UploadOffsets left{kept(kSessionsFile, sent.sessions), kept(kJudgeSamplesFile, sent.judge_samples),
                                 kept(kCorrectionsFile, sent.corrections)};
        if (auto restored = save_upload_offsets(data_dir, left); !restored) {
            log::warn(kLog, "clear: the upload counters of the files left could not be restored: {}",
                      restored.error().display());
        }
        return CommandAnswer::error(done.error());
    }
    return CommandAnswer::value("null");
}

}  // namespace talvo::data_collector
