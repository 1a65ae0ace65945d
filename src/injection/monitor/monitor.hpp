#pragma once
// The correction monitor: after a successful insertion it watches the
// focused field for a while, collects the texts that look like the user
// correcting the inserted text in place, asks the dictionary judge which
// corrected words to learn, records the run and learns the words.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "injection/monitor/edits.hpp"
#include "injection/services.hpp"
#include "runtime/task.hpp"

namespace talvo::injection {

using namespace std::chrono_literals;

// Gives the application time to take the paste before the field is read.
inline constexpr std::chrono::milliseconds kMonitorFirstWait = 300ms;
// Between two reads of the field: a typing user changes it a few times a
// second at most.
inline constexpr std::chrono::milliseconds kMonitorReadPause = 500ms;
// A correction comes right after the insertion; later changes are new work.
inline constexpr std::chrono::seconds kMonitorWatchWindow = 10s;
// The judge sees a few snapshots spread over the watch, not every one.
inline constexpr std::size_t kMaxJudgeSamples = 5;
// What the user message to the judge may hold: the inserted text and the
// samples, each at most 4000 characters of at most 4 bytes, with their
// numbering and the headings. The caps above keep every message under it.
inline constexpr std::size_t kMaxJudgeMessageBytes = (1 + kMaxJudgeSamples) * kSimilarityBound * 4 + 1024;

// One run to its end. None: the run ended well (learning or not); else the
// learning step's error text.
runtime::Task<std::optional<std::string>> injection_monitor(MonitorStart start);

// The task a successful insertion starts: the run, its error logged.
runtime::Task<void> injection_monitor_task(MonitorStart start);

// The hook inject_text starts the monitor through.
CorrectionMonitor correction_monitor();

}  // namespace talvo::injection
