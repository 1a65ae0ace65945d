#pragma once
// Unpacking of the recognition models' bzip2-compressed tar archives.
//
// Nothing an archive holds is ever written outside the folder it is unpacked
// into: entries with a parent-folder step or an absolute path, symbolic links
// that point outside, hard links, and device, FIFO, socket and unknown
// entries fail the whole archive, and no path is written through a symbolic
// link.

#include <atomic>
#include <filesystem>
#include <string_view>

#include "config/error.hpp"

namespace talvo::stt {

// Unpacks `archive` into the existing folder `destination`. Failures are
// `Stt` errors "Failed to open archive: {}" and "Failed to extract archive: {}";
// a set `stop` ends the unpacking between blocks with `stopped_error`.
Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const std::atomic<bool>* stop = nullptr, std::string_view stopped_error = {});

// Moves the folder `staged` to `target` (same file system), replacing a
// folder installed there. The installed folder steps aside first and goes
// only once the new one has its name; on failure it is back in place.
// Failures are `Stt` errors "Failed to extract archive: {}".
Result<void> replace_folder(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace talvo::stt
