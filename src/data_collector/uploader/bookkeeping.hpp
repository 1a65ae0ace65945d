#pragma once
// What the uploads have sent: "upload_offsets.json" counts the uploaded
// records of each record file, "sync_state.json" remembers which history
// records and dictionary words one account at one address holds. Loads never
// fail (anything wrong gives the whole default); saves replace the file
// atomically, so a crash mid-save cannot lose the counters and force a full
// re-upload. The file operations block.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url_encoding.hpp"  // trim_trailing_slashes
#include "config/app_config.hpp"
#include "config/error.hpp"
#include "config/json.hpp"

namespace talvo::data_collector {

inline constexpr std::string_view kSyncStateFile = "sync_state.json";

// How many leading records of each record file were uploaded.
struct UploadOffsets {
    std::uint64_t sessions = 0;
    std::uint64_t judge_samples = 0;
    std::uint64_t corrections = 0;

    bool operator==(const UploadOffsets&) const = default;
};
TALVO_JSON_DECLARE(UploadOffsets);

// "UploadOffsets { sessions: 3, judge_samples: 0, corrections: 1 }"
std::string upload_offsets_display(const UploadOffsets& offsets);

// What the service holds of the settings' history and dictionary, for one
// user at one base address (stored without trailing "/"). The order of ids
// and map entries carries no meaning.
struct SyncState {
    std::string user_id;
    std::string server_url;
    std::vector<std::string> history_ids;
    std::map<std::string, bool> history_poor_quality;
    std::vector<std::string> dictionary_ids;
    std::map<std::string, std::uint32_t> dictionary_frequencies;

    bool operator==(const SyncState&) const = default;
};

// Missing, unreadable or unparsable (a repeated key, a byte-order mark or
// text after the value included): the default, silently.
UploadOffsets load_upload_offsets(const std::filesystem::path& data_dir);
SyncState load_sync_state(const std::filesystem::path& data_dir);

// Creates the folder, then replaces the file with two-space pretty JSON
// without a final newline. Io or Serialization errors.
Result<void> save_upload_offsets(const std::filesystem::path& data_dir, const UploadOffsets& offsets);
Result<void> save_sync_state(const std::filesystem::path& data_dir, const SyncState& state);

// The stored state when it belongs to this user at this address (only the
// given address loses its trailing "/"; both compared byte for byte), else a
// fresh, empty one for the pair.
SyncState sync_state_for_account(SyncState stored, std::string_view user_id, std::string_view base_url);

// id → poorQuality / frequency; a later duplicate id wins.
std::map<std::string, bool> history_poor_quality_map(std::span<const HistoryRecord> records);
std::map<std::string, std::uint32_t> dictionary_frequency_map(std::span<const DictionaryWord> words);

// The settings as a JSON value without history, dictionary and the secrets
// and sign-in details the service has no use for; keys sorted at every level.
json::Value sanitized_config_snapshot(const AppConfig& config);

}  // namespace talvo::data_collector
