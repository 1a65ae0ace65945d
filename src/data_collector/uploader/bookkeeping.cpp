#include "data_collector/uploader/bookkeeping.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/file_io.hpp"
#include "config/json_codec.hpp"
#include "data_collector/writer/record_store.hpp"

namespace talvo::data_collector {
// Named rather than anonymous: the record macros define functions that only
// some of their users call.
namespace file_layout {

// A map read from text in which a repeated key fails the whole read, as a
// repeated field does: a file that says two things is not believed.
template <class T>
struct UniqueKeyMap {
    std::map<std::string, T> entries;
};

// The layout of "sync_state.json", with maps that refuse repeated keys.
struct SyncStateFile {
    std::string user_id;
    std::string server_url;
    std::vector<std::string> history_ids;
    UniqueKeyMap<bool> history_poor_quality;
    std::vector<std::string> dictionary_ids;
    UniqueKeyMap<std::uint32_t> dictionary_frequencies;
};
TALVO_JSON_DECLARE(SyncStateFile);

}  // namespace file_layout
}  // namespace talvo::data_collector

namespace talvo::json {

template <class T>
struct Codec<data_collector::file_layout::UniqueKeyMap<T>> {
    using M = data_collector::file_layout::UniqueKeyMap<T>;
    static bool read(TextReader& r, M& out) { return Codec<std::map<std::string, T>>::read(r, out.entries, true); }
    static bool read(const Value& v, M& out, Error& e) { return Codec<std::map<std::string, T>>::read(v, out.entries, e); }
    template <class W>
    static void write(W& w, const M& m) {
        Codec<std::map<std::string, T>>::write(w, m.entries);
    }
};

template <>
struct Describe<data_collector::UploadOffsets> {
    using R = data_collector::UploadOffsets;
    static constexpr auto desc = record<R>("UploadOffsets",
                                           field("sessions", &R::sessions),
                                           field("judge_samples", &R::judge_samples),
                                           field("corrections", &R::corrections));
};

template <>
struct Describe<data_collector::file_layout::SyncStateFile> {
    using R = data_collector::file_layout::SyncStateFile;
    static constexpr auto desc = record<R>("SyncState",
                                           field("user_id", &R::user_id).or_default(),
                                           field("server_url", &R::server_url).or_default(),
                                           field("history_ids", &R::history_ids).or_default(),
                                           field("history_poor_quality", &R::history_poor_quality).or_default(),
                                           field("dictionary_ids", &R::dictionary_ids).or_default(),
                                           field("dictionary_frequencies", &R::dictionary_frequencies).or_default());
};

}  // namespace talvo::json

namespace talvo::data_collector {

TALVO_JSON_DEFINE(UploadOffsets)

namespace file_layout {
TALVO_JSON_DEFINE(SyncStateFile)
}  // namespace file_layout

using file_layout::SyncStateFile;

namespace {

namespace fs = std::filesystem;

// The file's value, or T{} on any failure: a missing or unreadable file, text
// that is not UTF-8, or anything that does not read as exactly one T.
template <class Stored>
Stored load_or_default(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return Stored{};
    auto parsed = json::from_text<Stored>(*text);
    if (!parsed) return Stored{};
    return std::move(*parsed);
}

template <class T>
Result<void> save_pretty(const fs::path& data_dir, std::string_view file, const T& value) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return IoError::from_errno(ec.value());
    return write_file_atomically(data_dir / file, json::to_pretty_text(value));
}

}  // namespace

std::string upload_offsets_display(const UploadOffsets& o) {
    return fmt::format("UploadOffsets {{ sessions: {}, judge_samples: {}, corrections: {} }}", o.sessions,
                       o.judge_samples, o.corrections);
}

UploadOffsets load_upload_offsets(const fs::path& data_dir) {
    return load_or_default<UploadOffsets>(data_dir / kUploadOffsetsFile);
}

SyncState load_sync_state(const fs::path& data_dir) {
    SyncStateFile f = load_or_default<SyncStateFile>(data_dir / kSyncStateFile);
    return SyncState{std::move(f.user_id),       std::move(f.server_url),
                     std::move(f.history_ids),    std::move(f.history_poor_quality.entries),
                     std::move(f.dictionary_ids), std::move(f.dictionary_frequencies.entries)};
}

Result<void> save_upload_offsets(const fs::path& data_dir, const UploadOffsets& offsets) {
    return save_pretty(data_dir, kUploadOffsetsFile, offsets);
}

Result<void> save_sync_state(const fs::path& data_dir, const SyncState& state) {
    const SyncStateFile f{state.user_id,        state.server_url,     state.history_ids,
                          {state.history_poor_quality}, state.dictionary_ids, {state.dictionary_frequencies}};
    return save_pretty(data_dir, kSyncStateFile, f);
}

SyncState sync_state_for_account(SyncState stored, std::string_view user_id, std::string_view base_url) {
    const std::string_view trimmed = trim_trailing_slashes(base_url);
    if (stored.user_id == user_id && stored.server_url == trimmed) return stored;
    SyncState fresh;
    fresh.user_id = std::string(user_id);
    fresh.server_url = std::string(trimmed);
    return fresh;
}

std::map<std::string, bool> history_poor_quality_map(std::span<const HistoryRecord> records) {
    std::map<std::string, bool> out;
    for (const auto& r : records) out.insert_or_assign(r.id, r.poor_quality);
    return out;
}

std::map<std::string, std::uint32_t> dictionary_frequency_map(std::span<const DictionaryWord> words) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& w : words) out.insert_or_assign(w.id, w.frequency);
    return out;
}

json::Value sanitized_config_snapshot(const AppConfig& config) {
    json::Value v = app_config_to_value(config);
    if (!v.is_object()) return v;
    if (auto it = v.find("ai"); it != v.end() && it->is_object()) it->erase("apiKey");
    if (auto it = v.find("volcAsr"); it != v.end() && it->is_object()) {
        it->erase("appId");
        it->erase("accessToken");
    }
    if (auto it = v.find("auth"); it != v.end() && it->is_object()) {
        it->erase("clientId");
        it->erase("expiresAt");
    }
    v.erase("history");
    v.erase("dictionary");
    return v;
}

}  // namespace talvo::data_collector
