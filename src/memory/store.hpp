#pragma once
// The assistant's long-term memory: core facts that every chat turn sees,
// and notes of which a turn sees only an index line. Both lists are mirrored
// in "core.json" and "extended.json" in the `memory` folder of the
// application-data folder; they are read once at start-up and rewritten
// whole after every change.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/json.hpp"

namespace talvo {

struct CoreEntry {
    std::string id;  // "core_" and four lowercase hex digits
    std::string content;
    std::int64_t created_at = 0;  // Unix ms

    bool operator==(const CoreEntry&) const = default;
};
TALVO_JSON_DECLARE(CoreEntry);

struct ExtendedEntry {
    std::string id;  // "ext_" and four lowercase hex digits
    std::string category;
    std::string title;  // the only text the index shows
    std::string content;
    std::int64_t created_at = 0;        // Unix ms
    std::int64_t last_accessed_at = 0;  // Unix ms of the save or the last recall; orders the index

    bool operator==(const ExtendedEntry&) const = default;
};
TALVO_JSON_DECLARE(ExtendedEntry);

// The two files' records: an object whose one member `entries` is the list.
struct CoreMemoryFile {
    std::vector<CoreEntry> entries;
};
TALVO_JSON_DECLARE(CoreMemoryFile);
struct ExtendedMemoryFile {
    std::vector<ExtendedEntry> entries;
};
TALVO_JSON_DECLARE(ExtendedMemoryFile);

// Strict readers of the whole file text: every field present and of its
// type, `entries` exactly once, nothing but whitespace after the object.
// Unknown members are ignored.
Result<CoreMemoryFile> core_memory_from_str(std::string_view text);
Result<ExtendedMemoryFile> extended_memory_from_str(std::string_view text);

// A file's text: two-space indent, members in declaration order, no final
// line break.
std::string core_memory_to_str(const std::vector<CoreEntry>& entries);
std::string extended_memory_to_str(const std::vector<ExtendedEntry>& entries);

inline constexpr const char* kMemoryDirName = "memory";
inline constexpr const char* kCoreMemoryFileName = "core.json";
inline constexpr const char* kExtendedMemoryFileName = "extended.json";

class MemoryStore {
public:
    // Both lists in insertion order; ids need not be unique.
    std::vector<CoreEntry> core;
    std::vector<ExtendedEntry> extended;

    // Reads both files. Never fails and creates nothing: a file that is
    // missing, unreadable or not a valid record gives an empty list.
    static MemoryStore load(const std::filesystem::path& app_data_dir);

    // Creates the memory folder and replaces both files with the lists,
    // each atomically; a file that could not be loaded is first moved aside
    // (to "<name>.bad", numbered when that exists), once, so the next save
    // does not destroy it. On failure the lists stay as they are; a failure
    // on "extended.json" leaves the new "core.json" in place.
    // `before_rename` runs after each temporary file is complete, before it
    // replaces its file (tests stop the process there).
    Result<void> save(const std::filesystem::path& app_data_dir,
                      const std::function<void()>& before_rename = {});

private:
    // Per file (core, extended): it exists but could not be loaded.
    std::array<bool, 2> unreadable_{false, false};
};

// The memory text for the system prompt: the core facts, an index of at most
// 50 notes (latest access first, ties in list order) and the instructions for
// the four memory tools; nothing when both lists are empty.
std::optional<std::string> build_memory_prompt(const MemoryStore& store);

// What of the user's memory build_memory_prompt puts into the prompt: every
// core fact, and the category and the title of every note the index shows.
std::vector<std::string> memory_prompt_texts(const MemoryStore& store);

}  // namespace talvo
