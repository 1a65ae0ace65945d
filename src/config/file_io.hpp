#pragma once
// Whole-file reads and writes with the system's errors as IoError.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo {

// What read_utf8_file answers for a file that was read but is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole file; fails on invalid UTF-8 as well.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates or replaces the file's whole content (mode for a new file).
Result<void> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Writes a temporary file of this save's own beside the target
// ("<name>.<16 random hex digits>.tmp", made with O_EXCL), fsyncs it and
// renames it over the target, so a crash mid-write never leaves a truncated
// file behind and two saves at once never mix their texts.
// `before_rename` runs once the temporary file is complete and synced (tests
// stop the process there).
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                                   const std::function<void()>& before_rename = {});

// Whether `name` is a temporary file of write_file_atomically's naming.
bool is_save_temporary(std::string_view name);

// Removes the temporaries of saves that never reached their rename (a
// process that died between them) in `dir` and the folders below it, those
// last changed before `older_than`: a save under way is never younger.
// Answers how many went.
std::size_t sweep_save_temporaries(const std::filesystem::path& dir,
                                   std::filesystem::file_time_type older_than);

// Renames the file (or whatever stands at `path`) to `path` + `suffix`, or to
// `path` + `suffix` + ".N" with the first N that is free, never replacing
// anything; answers the new path. Keeps a file that would otherwise be
// overwritten.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view suffix);

}  // namespace talvo
