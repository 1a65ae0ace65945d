#pragma once
// The record store: JSON-lines files in the data-collection folder, one
// record per line, oldest first. Every operation opens, uses and closes its
// file; nothing is kept in memory. All operations block (file I/O and the
// folder's lock): call them off the runtime's threads.
//
// Failures are plain texts naming the file (never the whole path) and the
// system's error; a missing folder or file is never one.
//
// One lock per data-collection folder keeps the writers apart: every append
// and read, the clear and the whole of mark_undo hold it, so a line is never
// split or lost to a concurrent rewrite. Each line goes out in one write()
// to a file opened for appending.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_collector/writer/records.hpp"

namespace talvo::data_collector {

inline constexpr std::string_view kSessionsFile = "sessions.jsonl";
inline constexpr std::string_view kJudgeSamplesFile = "judge_samples.jsonl";
inline constexpr std::string_view kCorrectionsFile = "corrections.jsonl";
inline constexpr std::string_view kLatencyFile = "latency.jsonl";
// The upload counters (read as zeros when the file is missing).
inline constexpr std::string_view kUploadOffsetsFile = "upload_offsets.json";

// Nothing, or the failure's text.
class [[nodiscard]] StoreStatus {
public:
    StoreStatus() = default;
    static StoreStatus failure(std::string text) { return StoreStatus(std::move(text)); }
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

private:
    explicit StoreStatus(std::string text) : error_(std::move(text)) {}
    std::optional<std::string> error_;
};

// Records in file order, or the failure's text.
template <class T>
struct [[nodiscard]] StoreRead {
    std::vector<T> records;
    std::optional<std::string> error;

    bool ok() const { return !error; }
    explicit operator bool() const { return ok(); }
};

// The folder's lock, held for as long as this lives. The same folder always
// maps to the same lock, however its path is spelled. Not re-entrant: while
// holding it, call only the overloads that take it. The first hold in a
// process removes what a rewrite killed before its end left behind.
class DataDirLock {
public:
    explicit DataDirLock(std::filesystem::path dir);
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_lock<std::mutex> lock_;
};

// Appends the text and "\n" to the file, creating the folder and the file
// (0600) as needed. A last line left without its line end gets one first, so
// the new record never joins it. A write that fails part-way is taken back.
StoreStatus append_jsonl(const std::filesystem::path& dir, std::string_view file, std::string_view line);
StoreStatus append_session(const std::filesystem::path& dir, const SessionRecord& record);
StoreStatus append_judge_sample(const std::filesystem::path& dir, const JudgeSample& sample);
StoreStatus append_correction(const std::filesystem::path& dir, const CorrectionPair& pair);

// The records of a file. Lines end in "\n" or "\r\n", the last one may lack
// it; empty and White_Space-only lines are skipped silently, a malformed line
// with a WARN record. A file that is not UTF-8 fails as a whole.
StoreRead<SessionRecord> read_sessions(const std::filesystem::path& dir);
StoreRead<JudgeSample> read_judge_samples(const std::filesystem::path& dir);
StoreRead<CorrectionPair> read_corrections(const std::filesystem::path& dir);
StoreRead<SessionRecord> read_sessions(const DataDirLock& held);
StoreRead<JudgeSample> read_judge_samples(const DataDirLock& held);
StoreRead<CorrectionPair> read_corrections(const DataDirLock& held);

// Deletes "sessions.jsonl", "judge_samples.jsonl", "corrections.jsonl" and
// "latency.jsonl" in this order, and leftovers of unfinished rewrites; stops
// at the first failure ("remove {file}: {error}"), leaving the later files.
// The folder and the upload counters stay (the caller resets those of the
// files that went).
StoreStatus clear_collected_files(const std::filesystem::path& dir);
StoreStatus clear_collected_files(const DataDirLock& held);

// Marks as undone the newest judge sample whose accepted words, as a set,
// are exactly `words`. The file is replaced whole (temporary file
// ".judge_samples.jsonl.<uuid>.tmp", fsync, rename): "\r\n" becomes "\n",
// every other line keeps its bytes. Nothing is written when no sample
// matches.
StoreStatus mark_undo(const std::filesystem::path& dir, const std::vector<std::string>& words);

}  // namespace talvo::data_collector
