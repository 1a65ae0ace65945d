#pragma once
// The history's own commands: a record added, records removed, a flag set,
// each applied to the list as stored, under the settings lock, so that a
// window moves one record rather than the whole list and no change another
// writer made meanwhile is undone; and the list read a page at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/commands.hpp"
#include "config/history.hpp"

namespace talvo {

// The three changes answer once the change runs and is announced; the file
// is saved just after in the background (deferred_save.hpp), so `host` is
// shared with that save. A failed save is noted and announced as any is.
//
// Puts `record` first, taking out a stored record with its id (a chat's
// record, replaced after each answered turn), and adds its raw text's length
// in UTF-16 code units and its duration to the usage counters.
CommandAnswer add_history_record(const std::shared_ptr<SettingsHost>& host, HistoryRecord record);
// Removes the records with these ids; answers how many were stored.
CommandAnswer remove_history_records(const std::shared_ptr<SettingsHost>& host, const std::vector<std::string>& ids);
// Sets the poor-quality flag of the record with this id, when it is stored.
CommandAnswer set_history_quality(const std::shared_ptr<SettingsHost>& host, const std::string& id, bool poor_quality);
// {"total": N, "records": [...]}: up to `limit` records from `offset` on, in
// stored order (newest first).
CommandAnswer get_history(SettingsHost& host, std::size_t offset, std::size_t limit);
// Every stored record's id, in stored order.
CommandAnswer get_history_ids(SettingsHost& host);

}  // namespace talvo
