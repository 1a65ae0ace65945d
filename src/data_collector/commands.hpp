#pragma once
// The collected-data commands: export_collected_data, get_collection_stats
// and clear_collected_data. Their bodies only; they take the data-collection
// folder and block on its files, so the dispatcher runs them on the blocking
// pool.

#include <cstdint>
#include <filesystem>

#include "config/commands.hpp"
#include "config/json.hpp"

namespace talvo::data_collector {

struct CollectionStats {
    std::uint64_t total_sessions = 0;
    std::uint64_t total_judge_samples = 0;
    std::uint64_t total_corrections = 0;

    bool operator==(const CollectionStats&) const = default;
};
TALVO_JSON_DECLARE(CollectionStats);

// Every session record, then every judge sample, then every correction pair,
// each in file order, as a JSON array of envelopes.
CommandAnswer export_collected_data(const std::filesystem::path& data_dir);
// The numbers of records the three readers return.
CommandAnswer get_collection_stats(const std::filesystem::path& data_dir);
// Once no upload runs, deletes the record files and saves zero upload
// counters; null. Holds the upload lock meanwhile, so call it off the
// runtime's worker threads.
CommandAnswer clear_collected_data(const std::filesystem::path& data_dir);

}  // namespace talvo::data_collector
